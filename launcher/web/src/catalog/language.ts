// The web view's language tag, "en" when it has none. Apart from the catalogue, so that the page's first
// module, which sends it with bootstrap, does not carry the texts.
export function browserLanguage(): string {
  const tag = typeof navigator !== "undefined" ? navigator.language : "";
  return tag ? tag : "en";
}
