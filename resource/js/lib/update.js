// The update notice: shown when the plug-in says so, with only what it sent.

export function updateNotice(result) {
  if (!result || !result.show || !result.updateAvailable) return null;
  const url = typeof result.downloadUrl === 'string' ? result.downloadUrl : '';
  return {
    version: String(result.latestVersion ?? ''),
    notes: String(result.notes ?? ''),
    // Only links the plug-in would open; it checks them again.
    url: /^https?:\/\//.test(url) ? url : '',
  };
}

// While the check has not finished, the page asks again now and then.
export function shouldAskAgain(result) {
  return !result || (result.enabled && !result.checked);
}

export const UPDATE_POLL_MS = 3000;
