import { describe, expect, it } from "vitest";
import { dropMissingLead } from "../src/fonts";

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
});
