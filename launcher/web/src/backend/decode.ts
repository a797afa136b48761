// The launcher's answers and events read once, as they arrive, against the member tables of types.ts: a value
// that reads as its type is handed on as that type, so that the interface beyond the backend trusts its
// types. An answer that does not read is a failed command; an event that does not read is dropped with a
// warning (or, for the few events that end a job, taken as the job's failure: see UNREADABLE_EVENTS).
import { COMMANDS, EVENTS, UNREADABLE_EVENTS, type EventName, type EventPayload } from "./commands";
import { RECORDS, type FieldType, type RecordName } from "./types";

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

const isObject = (value: unknown): value is Record<string, unknown> => kindOf(value) === "object";

export type MismatchOptions = {
  // The records the value was held against go in here.
  seen?: Set<string>;
  // A record's members must also come in the table's order (how the launcher writes them).
  ordered?: boolean;
};

// Where a value differs from a member type: "" when it reads as that type.
export function mismatch(value: unknown, type: string, at: string, options: MismatchOptions = {}): string {
  const alternatives = type.split("|");
  if (alternatives.length > 1) {
    const misses = alternatives.map((t) => mismatch(value, t, at, options));
    return misses.includes("") ? "" : misses.find((m) => !m.endsWith(`is ${kindOf(value)}`)) ?? misses[0];
  }
  if (type.endsWith("[]")) {
    if (!Array.isArray(value)) return `${at} should be ${type}, is ${kindOf(value)}`;
    const items: unknown[] = value;
    return items.map((v, i) => mismatch(v, type.slice(0, -2), `${at}[${i}]`, options)).find((m) => m !== "") ?? "";
  }
  if (type.startsWith("[")) {
    const parts = type.slice(1, -1).split(",");
    if (!Array.isArray(value) || value.length !== parts.length) return `${at} should be ${type}, is ${kindOf(value)}`;
    const items: unknown[] = value;
    return parts.map((t, i) => mismatch(items[i], t, `${at}[${i}]`, options)).find((m) => m !== "") ?? "";
  }
  if (type.startsWith("{")) {
    if (!isObject(value)) return `${at} should be ${type}, is ${kindOf(value)}`;
    const inner = type.slice(1, -1);
    return Object.entries(value).map(([k, v]) => mismatch(v, inner, `${at}.${k}`, options)).find((m) => m !== "") ?? "";
  }
  if (type === "string" || type === "number" || type === "boolean" || type === "null") {
    return kindOf(value) === type ? "" : `${at} should be ${type}, is ${kindOf(value)}`;
  }
  if (!Object.hasOwn(RECORDS, type)) return `${at}: no record is called ${type}`;
  if (!isObject(value)) return `${at} should be ${type}, is ${kindOf(value)}`;
  options.seen?.add(type);
  const members: Record<string, string> = RECORDS[type as RecordName];
  const expected = Object.keys(members);
  const written = Object.keys(value);
  const order = (keys: string[]) => (options.ordered ? keys : [...keys].sort()).join();
  if (order(written) !== order(expected)) {
    return `${at} (${type}) has the members ${written.join(", ")}; the interface expects ${expected.join(", ")}`;
  }
  return written.map((k) => mismatch(value[k], members[k], `${at}.${k}`, options)).find((m) => m !== "") ?? "";
}

// The value as the member type `type`, or an error naming where it differs (`what` names the value: "answer
// to bootstrap", "optimizer event").
export function decode<T extends string>(type: T, value: unknown, what: string): FieldType<T> {
  const problem = mismatch(value, type, "the value");
  if (problem !== "") throw new Error(`the launcher's ${what} does not read as ${type}: ${problem}`);
  return value as FieldType<T>;
}

// A command's answer; the answer of a command that gives none is not read.
export function decodeAnswer(method: keyof typeof COMMANDS, value: unknown): unknown {
  const type = COMMANDS[method].result;
  return type === "null" ? undefined : decode(type, value, `answer to ${method}`);
}

// A listener for the raw payloads of `event` that hands `callback` the decoded ones only: a payload that does
// not read is dropped with a warning, or handed on as what UNREADABLE_EVENTS says it stands for.
export function decodedListener<E extends EventName>(
  event: E, callback: (payload: EventPayload<E>) => void,
): (payload: unknown) => void {
  const unreadable: Partial<{ [N in EventName]: EventPayload<N> }> = UNREADABLE_EVENTS;
  return (payload) => {
    let decoded: EventPayload<E>;
    try {
      decoded = decode(EVENTS[event], payload, `${event} event`);
    } catch (e) {
      const stand = unreadable[event];
      console.warn(errorMessage(e), stand === undefined ? "(dropped)" : "(taken as a failure)");
      if (stand === undefined) return;
      decoded = structuredClone(stand);
    }
    callback(decoded);
  };
}

const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));
