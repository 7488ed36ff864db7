// The update notice: shown when the plug-in says so, with only what it sent.

// Only web links, whatever the case of their scheme ("HTTPS://" is kept by the plug-in too); the
// link opener checks them again.
export function isWebLink(url) {
  return typeof url === 'string' && /^https?:\/\/\S/i.test(url);
}

export function updateNotice(result) {
  if (!result || !result.show || !result.updateAvailable) return null;
  return {
    version: String(result.latestVersion ?? ''),
    notes: String(result.notes ?? ''),
    url: isWebLink(result.downloadUrl) ? result.downloadUrl : '',
  };
}

// While the check has not finished, the page asks again now and then.
export function shouldAskAgain(result) {
  return !result || (result.enabled && !result.checked);
}

export const UPDATE_POLL_MS = 3000;
