// The interface's command, event and record tables held against the launcher's own: the contract file that
// the launcher's tests write (CTest's qor_contract_export; QOR_CONTRACT names it). Without the file the
// comparison is skipped, except in CI, where a missing file fails.
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { COMMANDS, EVENTS, commandName } from "../src/backend/commands";
import { mismatch as memberMismatch } from "../src/backend/decode";
import { RECORDS, type RecordName } from "../src/backend/types";
import { MockBackend, readMockOptions } from "../src/mock/mock";

type Contract = {
  commands: { name: string; kind: string; arguments: { key: string; type: string }[]; answer: string }[];
  events: string[];
  records: Record<string, unknown[]>;
  members: Record<string, Record<string, string>>;
};

const file = process.env.QOR_CONTRACT ?? "";
const present = file !== "" && existsSync(file);
const contract: Contract | null = present ? (JSON.parse(readFileSync(file, "utf8")) as Contract) : null;

// Where a value differs from a member type, with the members in the launcher's order: "" when it matches.
// Each record a value was held against goes into `seen`.
const mismatch = (value: unknown, type: string, at: string, seen = new Set<string>()) =>
  memberMismatch(value, type, at, { seen, ordered: true });

describe("the contract with the launcher", () => {
  it("has the launcher's contract file in CI", () => {
    if (process.env.CI === "true") expect(present, `QOR_CONTRACT=${file} should name the written contract`).toBe(true);
  });

  it.skipIf(!contract)("calls every command by its name with its argument keys and types, in order", () => {
    const launcher = Object.fromEntries(
      contract!.commands.map((c) => [c.name, c.arguments.map((a) => `${a.key}: ${a.type}`)]),
    );
    const ours = Object.fromEntries(
      Object.entries(COMMANDS).map(([method, c]) => [commandName(method), c.args.map(([key, type]) => `${key}: ${type}`)]),
    );
    expect(ours).toEqual(launcher);
  });

  it.skipIf(!contract)("reads every command's answer as the type the launcher declares", () => {
    const launcher = Object.fromEntries(contract!.commands.map((c) => [c.name, c.answer]));
    const ours = Object.fromEntries(Object.entries(COMMANDS).map(([method, c]) => [commandName(method), c.result]));
    expect(ours).toEqual(launcher);
  });

  it.skipIf(!contract)("listens to exactly the events the launcher sends", () => {
    expect(Object.keys(EVENTS).sort()).toEqual([...contract!.events].sort());
  });

  it.skipIf(!contract)("reads every record as the launcher writes it", () => {
    const seen = new Set<string>();
    const problems = Object.entries(contract!.records).flatMap(([name, examples]) =>
      examples.map((example, i) => mismatch(example, name, `${name} #${i + 1}`, seen)).filter((m) => m !== ""),
    );
    expect(problems).toEqual([]);
    // Every record of ours was held against one the launcher wrote, on its own or inside another.
    expect(Object.keys(RECORDS).filter((name) => !seen.has(name))).toEqual([]);
  });

  it.skipIf(!contract)("describes each record the launcher describes with the same members and types", () => {
    // As lists of [key, type], so that the order of the members counts too.
    const inOrder = (members: Record<string, string> | null) => (members ? Object.entries(members) : null);
    const ours = Object.fromEntries(
      Object.keys(contract!.members).map((name) => [
        name,
        inOrder(Object.hasOwn(RECORDS, name) ? RECORDS[name as RecordName] : null),
      ]),
    );
    const launcher = Object.fromEntries(Object.entries(contract!.members).map(([name, m]) => [name, inOrder(m)]));
    expect(ours).toEqual(launcher);
  });

  it("names only records that exist, in the command and event tables and the records", () => {
    const types = [
      ...Object.values(COMMANDS).map((c) => c.result),
      ...Object.values(EVENTS),
      ...Object.values(RECORDS).flatMap((r) => Object.values(r)),
    ];
    const names = types.flatMap((t) => t.split(/[|,[\]{}]/)).filter((n) => n !== "");
    const unknown = names.filter((n) => !["string", "number", "boolean", "null"].includes(n) && !Object.hasOwn(RECORDS, n));
    expect(unknown).toEqual([]);
  });

  it("has a mock that answers every command and nothing else of the launcher's", () => {
    const own = ["constructor", "emit", "dragOver", "dropFiles"];
    const host = ["on", "pick", "onFileDrop", "minimize", "toggleMaximize", "close"];
    const methods = Object.getOwnPropertyNames(MockBackend.prototype).filter((m) => !own.includes(m) && !host.includes(m));
    expect(methods.sort()).toEqual(Object.keys(COMMANDS).sort());
    const mock = new MockBackend(readMockOptions(""));
    for (const m of host) expect(typeof (mock as unknown as Record<string, unknown>)[m], m).toBe("function");
  });
});

describe("the member type check", () => {
  it.each([
    [{ key: "k", detail: "d" }, "LaunchError", ""],
    [{ detail: "d", key: "k" }, "LaunchError", "x (LaunchError) has the members detail, key; the interface expects key, detail"],
    [{ key: "k" }, "LaunchError", "x (LaunchError) has the members key; the interface expects key, detail"],
    [{ finished: null, launchError: { key: 1, detail: "" } }, "RunOutcome", "x.launchError.key should be string, is number"],
    [[[0, 1]], "[number,number][]", ""],
    [[[0]], "[number,number][]", "x[0] should be [number,number], is array"],
    [{ a: "p", b: 2 }, "{string}", "x.b should be string, is number"],
    [null, "ChdPlan|null", ""],
    [3, "Nowhere", "x: no record is called Nowhere"],
  ])("reads %j as %s: %j", (value, type, expected) => {
    expect(mismatch(value, type, "x")).toBe(expected);
  });
});
