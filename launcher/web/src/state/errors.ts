// Backend failures arrive as texts, as LaunchError objects or, from the host itself, as anything at all: this
// reads them without trusting their shape.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object") {
    const o = error as Record<string, unknown>;
    if (typeof o.message === "string") return o.message;
    if (typeof o.detail === "string" && o.detail) return o.detail;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return error === undefined || error === null ? "" : String(error);
}
