import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Gamepads, LIVE_POLL_MS } from "../src/sections/Gamepads";
import {
  defaultLayout, faceOrder, fitInput, readLayout, readSdlMap, swapFace, writeLayout, writeSdlMap,
} from "../src/sections/pads";
import { mockBackend, renderApp } from "./helpers";

afterEach(() => vi.useRealTimers());

describe("pad rules", () => {
  it("swaps face buttons and falls back to the scheme's order", () => {
    expect(swapFace(faceOrder("circle,cross,square,triangle", false), 0, "cross")).toBe("cross,circle,square,triangle");
    expect(faceOrder("cross,circle,square", true)).toEqual(["cross", "triangle", "circle", "square"]);
  });

  it.each([
    ["a=cross ; start=start;", { a: "cross", start: "start", b: "none" }],
    ["a=cross;a=circle;start=start", null],
    ["a=cross", null],
    ["a=cross;;start=start", null],
    ["a=bogus;start=start", null],
  ])("layout %j", (text, expected) => {
    const read = readLayout(text);
    if (expected === null) expect(read).toBeNull();
    else expect(read).toMatchObject(expected);
  });

  it("writes the modern default with its swapped triggers", () => {
    expect(writeLayout(defaultLayout(true, faceOrder("", true)))).toBe(
      "a=cross;b=triangle;x=circle;y=square;lb=l1;rb=r1;lt=r2;rt=l2;back=select;start=start;ls=l3;rs=r3;up=up;down=down;left=left;right=right",
    );
  });

  it.each([
    ["a:b0,start:b7,", { a: "b0", start: "b7" }],
    ["guide:b8,start:b7", { guide: "b8", start: "b7" }],
    ["a:b0", null], ["start:b256", null], ["start:b7,start:b6", null], ["start:h0.3", null], ["start:+a2~", { start: "+a2~" }],
  ])("SDL mapping %j", (text, expected) => expect(readSdlMap(text)).toEqual(expected));

  it.each([
    ["leftx", { kind: "axis", n: 0, value: -20000 }, "a0~"],
    ["dpup", { kind: "axis", n: 1, value: -20000 }, "-a1"],
    ["leftx", { kind: "button", n: 3 }, null],
    ["dpup", { kind: "hat", n: 0, bits: 3 }, null],
    ["lefttrigger", { kind: "hat", n: 0, bits: 1 }, null],
    ["start", { kind: "hat", n: 0, bits: 8 }, "h0.8"],
  ] as const)("%s takes %j as %s", (target, raw, input) => expect(fitInput(target, raw)).toBe(input));

  it("keeps guide when written back", () => {
    expect(writeSdlMap(readSdlMap("start:b7,guide:b8")!)).toBe("guide:b8,start:b7");
  });
});

describe("gamepad block", () => {
  it("refuses a custom change that leaves start unpressed", async () => {
    const { app } = await renderApp(mockBackend(), <Gamepads />);
    act(() => app().patch({ dmc5Controls: false, padMap: "", padButtons: "" }));
    fireEvent.click(screen.getByRole("combobox", { name: app().t("padScheme") }));
    fireEvent.click(screen.getByRole("option", { name: app().t("padmapCustom") }));
    expect(readLayout(app().settings.padMap)?.start).toBe("start");
    fireEvent.click(screen.getByRole("combobox", { name: app().f("padmapPresses", app().t("padmapSrc_start")) }));
    fireEvent.click(screen.getAllByRole("option", { name: app().t("padmapTarget_none") })[0]);
    expect(screen.getByText(app().t("padmapNoStart"))).toBeTruthy();
    expect(readLayout(app().settings.padMap)?.start).toBe("start");
  });

  it("maps a device without a layout from the game's live reports", async () => {
    const backend = mockBackend();
    const guid = "0300dddd5e040000a102000000010000";
    let report = { schema: 1, beat: 1, devices: [{ index: 3, guid, buttons: [] as number[], hats: [], axes: [] }], ageMs: 10 };
    vi.spyOn(backend, "padLive").mockImplementation(async () => structuredClone(report));
    const probe = vi.spyOn(backend, "padProbe");
    const { app, unmount } = await renderApp(backend, <Gamepads />);
    vi.useFakeTimers();
    act(() => app().patch({ padDevice: guid, padDeviceName: "Generic X-Box pad", padSdlMap: "" }));
    await act(() => vi.advanceTimersByTimeAsync(20));
    fireEvent.click(screen.getByRole("button", { name: app().t("padsdlOpen") }));
    await act(() => vi.advanceTimersByTimeAsync(LIVE_POLL_MS));
    expect(screen.getByText(app().t("padsdlLive"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: `${app().t("padsdlListen")} ${app().t("padsdlTarget_start")}` }));
    report = { ...report, devices: [{ ...report.devices[0], buttons: [7] }] };
    await act(() => vi.advanceTimersByTimeAsync(2 * LIVE_POLL_MS));
    expect(screen.getByText(app().f("padsdlRawButton", 7))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: app().t("padsdlSave") }));
    expect(app().settings.padSdlMap).toBe("start:b7");
    expect(probe).toHaveBeenCalledWith(true);
    expect(probe).toHaveBeenLastCalledWith(false);
    unmount();
  });
});
