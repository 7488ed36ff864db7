// What a layer's sample slot shows: from the instance information (the slot as the controller
// holds it) and the last meter answer (what the kit loader found).

export function slotView(slot, meterLayer) {
  if (!slot?.present) {
    // A cleared slot: the loader's count of missing files belongs to the samples that are gone.
    return { name: 'No sample', detail: 'Drop a WAV file here or load one', missing: 0, canLocate: false, canClear: false };
  }
  const missing = Math.max(0, Number(meterLayer?.missing) || 0);
  const parts = [`${slot.samples} sample${slot.samples === 1 ? '' : 's'}`, `${slot.zones} zone${slot.zones === 1 ? '' : 's'}`];
  if (slot.roundRobin === 'random') parts.push('random');
  if (missing) parts.push(`${missing} missing`);
  return { name: slot.name || 'Sample', detail: parts.join(' · '), missing, canLocate: missing > 0, canClear: true };
}
