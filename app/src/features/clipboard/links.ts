// Which clipboard texts are offered as web links.

// The scheme in any case; a first character that is not blank, "$", ".", "?" or "#"; a second
// that is not a line break; then nothing blank up to the end.
const WEB_LINK = /^https?:\/\/[^\s$.?#][^\n\r\u2028\u2029][^\s]*$/i;

/** True when the trimmed text is a web link. */
export function isWebLink(text: string): boolean {
  return WEB_LINK.test(text.trim());
}
