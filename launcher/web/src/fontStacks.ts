// The theme's font stacks begin with fonts of several systems, and a system has only some of them. The web view
// looks the families of a stack up in order, again for each size and weight on the page, until one is there;
// a family the system lacks is the slow case (on Linux a few milliseconds each time: the first frame of the
// main window paid over a hundred for them). Families in front of the first one present never draw anything,
// so the page drops them from the stack once, at its start: the text looks exactly the same.

// Families of a CSS font-family list, with their quotes, in order.
export function stackFamilies(stack: string): string[] {
  return (stack.match(/"[^"]*"|'[^']*'|[^,]+/g) ?? []).map((f) => f.trim()).filter((f) => f.length > 0);
}

const GENERIC = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "math", "emoji", "fangsong"]);

// The stack from its first family that is generic or `present` on; the whole stack when there is none.
export function dropMissingLead(stack: string, present: (family: string) => boolean): string {
  const families = stackFamilies(stack);
  const first = families.findIndex((f) => GENERIC.has(f.toLowerCase()) || present(f));
  return first > 0 ? families.slice(first).join(", ") : stack;
}

const SAMPLE = "mmmmmmmmmmlli WQ@#1";
export type TextMeasure = { font: string; measureText(text: string): { width: number } };

// A family is present when text in it differs in width from the same text in a generic family of another kind
// (serif, for the theme's sans and monospace stacks): a missing family falls back to that generic family.
export function presenceBy(measure: TextMeasure, against = "serif"): (family: string) => boolean {
  measure.font = `40px ${against}`;
  const fallback = measure.measureText(SAMPLE).width;
  return (family) => {
    measure.font = `40px ${family}, ${against}`;
    return measure.measureText(SAMPLE).width !== fallback;
  };
}
