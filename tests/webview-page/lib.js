// Imported by main.js: module scripts load from the bundle's Resources folder.
export function greet(name) {
  return window.hello(name);
}
