// The preset menu: what the plug-in's listing holds, as menu entries addressed the way its
// preset functions expect them.

// The plug-in's rule for a preset name: not empty, no '\', no control byte, no '/' at either end
// or twice in a row, and every part holding something besides dots and blanks. The listing
// already leaves out files whose names break it; the page checks again, so that a menu entry is
// always one the plug-in can load and delete, and a typed name is refused before it is sent.
export function isValidPresetName(name) {
  if (typeof name !== 'string' || !name || name.startsWith('/') || name.endsWith('/')) return false;
  if (name.includes('//') || name.includes('\\') || /[\u0000-\u001f\u007f]/.test(name)) return false;
  return name.split('/').every((part) => /[^. ]/.test(part));
}

// The folder's own presets are the category "Custom", addressed by their names alone; a
// sub-folder that happens to be called "Custom" is a category like any other ("Custom/name").
// The listing marks the folder's own entry; without the mark it can only be the first entry.
function isTopLevel(category, index) {
  if (typeof category.topLevel === 'boolean') return category.topLevel;
  return index === 0 && category.category === 'Custom';
}

// Menu entries: {text, value (the name to send), group (a key), groupLabel}.
export function presetMenuItems(categories) {
  const items = [];
  (Array.isArray(categories) ? categories : []).forEach((category, index) => {
    if (typeof category?.category !== 'string' || !Array.isArray(category.presets)) return;
    const top = isTopLevel(category, index);
    const group = top ? '/' : `${category.category}/`;
    const groupLabel = top ? 'Custom' : category.category === 'Custom' ? 'Custom (folder)' : category.category;
    for (const name of category.presets) {
      if (typeof name !== 'string') continue;
      const value = top ? name : `${category.category}/${name}`;
      if (isValidPresetName(value)) items.push({ text: name, value, group, groupLabel });
    }
  });
  return items;
}
