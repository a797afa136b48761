import { describe, expect, it } from "vitest";
import { dropMissingLead, presenceBy } from "../src/fontStacks";

const SANS = '"Segoe UI", system-ui, -apple-system, "Helvetica Neue", Arial, sans-serif';
const MONO = 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace';

describe("font stacks", () => {
  it.each([
    [SANS, [], "sans-serif"],
    [SANS, ['"Segoe UI"'], SANS],
    [SANS, ["Arial", '"Segoe UI"'], SANS],
    [SANS, ["Arial"], "Arial, sans-serif"],
    [SANS, ["system-ui"], 'system-ui, -apple-system, "Helvetica Neue", Arial, sans-serif'],
    [MONO, ['"Liberation Mono"'], '"Liberation Mono", "Courier New", monospace'],
    ['"Segoe UI", Arial', [], '"Segoe UI", Arial'],
  ])("%s with %j present becomes %s", (stack, present, narrowed) => {
    expect(dropMissingLead(stack, (family) => present.includes(family))).toBe(narrowed);
  });

  it("counts a family as present when its text differs in width from the generic family's", () => {
    // Text in a missing family falls back to the generic family named after it.
    const installed = ["Arial", "serif"];
    const measure = {
      font: "",
      measureText() {
        const family = this.font.replace(/^40px /, "").split(",")[0].trim();
        return { width: installed.includes(family) ? 100 + installed.indexOf(family) : 100 + installed.indexOf("serif") };
      },
    };
    const present = presenceBy(measure);
    expect(["Arial", '"Segoe UI"', "system-ui"].map(present)).toEqual([true, false, false]);
  });
});
