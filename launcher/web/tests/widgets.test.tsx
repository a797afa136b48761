import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import {
  GlyphText, ModalDialog, PathField, ProgressBar, RangeSlider, ReportMarkField, SelectBox, SettingRow, ToggleSwitch,
} from "../src/widgets/widgets";
import { BelowFold, useRowDrawn } from "../src/widgets/belowFold";
import { UpdateBanner } from "../src/window/UpdateBanner";
import { SectionNav } from "../src/window/SectionNav";
import { flushPromises, holdFrames, mockBackend, renderApp } from "./helpers";

const OPTIONS = [
  { value: "a", text: "A" },
  { value: "b", text: "B", disabled: true },
  { value: "c", text: "C" },
];

function activeText() {
  return document.querySelector(".qor-option-active")?.textContent ?? null;
}

describe("SelectBox", () => {
  it("moves with the arrows, skipping disabled options and wrapping, and chooses with Enter", () => {
    const onChange = vi.fn();
    render(<SelectBox options={OPTIONS} value="c" onChange={onChange} label="pick" />);
    const box = screen.getByRole("combobox");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(box.getAttribute("aria-expanded")).toBe("true");
    expect(activeText()).toBe("C");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(activeText()).toBe("A");
    fireEvent.keyDown(box, { key: "ArrowUp" });
    expect(activeText()).toBe("C");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(box.getAttribute("aria-expanded")).toBe("false");
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: " " });
    expect(onChange).toHaveBeenCalledWith("a");
  });

  it("leaves an all-disabled list alone and ignores a click on a disabled option", () => {
    const onChange = vi.fn();
    const all = OPTIONS.map((o) => ({ ...o, disabled: true }));
    render(<SelectBox options={all} value="a" onChange={onChange} label="pick" />);
    const box = screen.getByRole("combobox");
    fireEvent.click(box);
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "Enter" });
    fireEvent.click(screen.getAllByRole("option")[1]);
    expect(onChange).not.toHaveBeenCalled();
    expect(box.getAttribute("aria-expanded")).toBe("true");
  });

  it("closes on a press outside without changing the value", () => {
    const onChange = vi.fn();
    render(
      <div>
        <SelectBox options={OPTIONS} value="a" onChange={onChange} label="pick" />
        <p>elsewhere</p>
      </div>,
    );
    fireEvent.click(screen.getByRole("combobox"));
    fireEvent.mouseDown(screen.getByText("elsewhere"));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("widgets", () => {
  it.each([
    [-1, null],
    [undefined, null],
    [1.2, "100"],
    [0.004, "0"],
    [0.5, "50"],
  ])("ProgressBar %s", (fraction, value) => {
    render(<ProgressBar label="p" fraction={fraction} />);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(value);
  });

  it("RangeSlider shows the position in per cent of its range", () => {
    const { container } = render(<RangeSlider value={1} from={0.5} to={1.5} onChange={() => {}} label="s" />);
    expect(container.textContent).toBe("50%");
    expect((container.querySelector(".qor-track-fill") as HTMLElement).style.width).toBe("50%");
  });

  it("ToggleSwitch reports the opposite of its state", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch checked={false} onChange={onChange} label="t" />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it("GlyphText draws pad glyphs as icons and keeps other text as text", () => {
    const { container, rerender } = render(<GlyphText text="LB / L1 + RB / R1" />);
    expect(container.innerHTML).toBe("LB / L1 + RB / R1");
    rerender(<GlyphText text="A / ✕" />);
    expect(container.querySelector("svg[data-glyph='✕']")).not.toBeNull();
    expect(container.textContent).toBe("A / ✕");
    rerender(<GlyphText text={"<b>bold</b> ↑"} />);
    expect(container.querySelector("b")).toBeNull();
    expect(container.textContent).toBe("<b>bold</b> ↑");
  });

  it("SettingRow is gone when hidden and marked when disabled", () => {
    const { container, rerender } = render(<SettingRow title="T" hidden />);
    expect(container.innerHTML).toBe("");
    rerender(<SettingRow title="T" description="D" disabled />);
    expect(container.querySelector(".qor-row")?.getAttribute("aria-disabled")).toBe("true");
  });

  it("ModalDialog draws its panel 60 px wider than its content", () => {
    render(<ModalDialog width={640}>x</ModalDialog>);
    expect(screen.getByRole("dialog").style.width).toBe("700px");
  });
});

describe("BelowFold", () => {
  function Row() {
    return <p>{useRowDrawn() ? "row drawn" : "row waiting"}</p>;
  }
  // The part starts 10 px below the middle of the window; the column around it ends at the middle or scrolls
  // nothing.
  it.each([
    ["below the bottom of the column that scrolls it comes after the first frame", "auto", "row waiting"],
    ["within the window, in a column that does not scroll, comes with the first frame", "visible", "row drawn"],
  ])("a part %s (overflow-y %s)", async (_, overflowY, first) => {
    const frames = holdFrames();
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const middle = window.innerHeight / 2;
      return this.hasAttribute("data-column") ? new DOMRect(0, 0, 800, middle) : new DOMRect(0, middle + 10, 800, 60);
    });
    try {
      render(
        <div data-column="" style={{ overflowY } as React.CSSProperties}>
          <BelowFold className="rows">
            <Row />
          </BelowFold>
        </div>,
      );
      expect(screen.getByText(first)).toBeTruthy();
      frames.draw();
      await waitFor(() => expect(screen.getByText("row drawn")).toBeTruthy());
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("ModalDialog keeps the keyboard inside", () => {
  // A page with a button behind the dialogs, the dialog itself, and a second dialog opened from inside it.
  function Page() {
    const [open, setOpen] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <div>
        <button onClick={() => setOpen(true)}>behind</button>
        {open ? (
          <ModalDialog label="outer">
            <input aria-label="field" />
            <button onClick={() => setInner(true)}>details</button>
            <button onClick={() => setOpen(false)}>done</button>
          </ModalDialog>
        ) : null}
        {inner ? (
          <ModalDialog label="inner">
            <button onClick={() => setInner(false)}>close inner</button>
          </ModalDialog>
        ) : null}
      </div>
    );
  }
  const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

  it("takes the focus, goes round with Tab and Shift+Tab, brings stray focus back and gives it back on closing", async () => {
    const user = userEvent.setup();
    render(<Page />);
    const behind = screen.getByRole("button", { name: "behind" });
    await user.click(behind);
    expect(focused()).toBe("outer");
    const order: (string | null | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      await user.tab();
      order.push(focused());
    }
    expect(order).toEqual(["field", "details", "done", "field"]);
    await user.tab({ shift: true });
    expect(focused()).toBe("done");
    act(() => behind.focus());
    expect(focused()).toBe("field");
    // A dialog opened from the dialog holds the keyboard until it closes, then the first one has it again.
    await user.click(screen.getByRole("button", { name: "details" }));
    expect(focused()).toBe("inner");
    await user.tab();
    await user.tab();
    expect(focused()).toBe("close inner");
    await user.keyboard("{Enter}");
    expect(focused()).toBe("details");
    await user.click(screen.getByRole("button", { name: "done" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(behind);
  });
});

describe("widgets that use the launcher", () => {
  it("PathField reports a trimmed edit on Enter, and nothing without a change", async () => {
    const onChange = vi.fn();
    const backend = mockBackend();
    await renderApp(backend, <PathField path="C:\\a.iso" onChange={onChange} />);
    const input = screen.getByRole("textbox");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "  D:\\b.iso  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("D:\\b.iso");
  });

  it("ReportMarkField sends only non-blank notes and clears after a stored one", async () => {
    const backend = mockBackend();
    const mark = vi.spyOn(backend, "reportMark");
    const { app } = await renderApp(backend, <ReportMarkField />);
    const input = screen.getByRole("textbox");
    fireEvent.change(input, { target: { value: "   " } });
    expect(screen.getByRole("button").hasAttribute("disabled")).toBe(true);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(mark).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: " froze here " } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    await flushPromises();
    expect(mark).toHaveBeenCalledWith(" froze here ");
    expect((input as HTMLInputElement).value).toBe("");
    expect(app().toast).toBe("Note added to the report.");
  });

  it.each([
    [{ phase: "downloading", done: 5, total: 0 }, "Downloading the update…", null],
    [{ phase: "downloading", done: 9, total: 4 }, "Downloading the update: 100 %", "100"],
    [{ phase: "installing", done: 0, total: 0 }, "Installing the update…", "100"],
  ])("UpdateBanner while %j", async (status, text, value) => {
    const backend = mockBackend();
    await renderApp(backend, <UpdateBanner />);
    await act(async () => backend.emit("update-state", { mode: "automatic", version: "0.2.0", pageUrl: "", error: "", ...status }));
    expect(screen.getByRole("status").textContent).toBe(text);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe(value);
  });

  it("UpdateBanner in manual mode offers the release page even after an error", async () => {
    const backend = mockBackend("?update=manual");
    await renderApp(backend, <UpdateBanner />);
    await act(async () => backend.emit("update-state", { ...(await backend.updateState()), phase: "error", error: "x" }));
    expect(screen.getByRole("status").title).toBe("Version 0.2.0 is available. This update must be installed by hand.");
    expect(screen.getByRole("button").textContent).toBe("Open the release page");
  });

  it("UpdateBanner tells what blocks an automatic update and disables it", async () => {
    const backend = mockBackend("?update=automatic");
    await renderApp(backend, <UpdateBanner />);
    await act(async () => backend.emit("game-running", true));
    expect(screen.getByRole("status").title).toBe("Close the game to update.");
    expect(screen.getByRole("button").hasAttribute("disabled")).toBe(true);
  });

  it("SectionNav locks the other sections while a texture pack installs", async () => {
    const backend = mockBackend();
    function Nav() {
      const [current, setCurrent] = useState<"graphics" | "textures">("textures");
      return <SectionNav current={current} onSelect={(id) => setCurrent(id as "graphics")} />;
    }
    await renderApp(backend, <Nav />);
    await act(async () => backend.emit("texture-pack-progress", { stage: "downloading", done: 0, total: 1, overall: 0.1 }));
    const buttons = screen.getAllByRole("button");
    expect(buttons.filter((b) => b.hasAttribute("disabled"))).toHaveLength(8);
    expect(buttons[0].title).toBe("Wait for the texture pack to finish installing.");
    await act(async () => backend.emit("texture-pack-done", { ok: true, status: { installed: true, files: 1200, bytes: 1073741824, etag: "", uploaded: "" }, error: null, code: null }));
    expect(screen.getAllByRole("button").filter((b) => b.hasAttribute("disabled"))).toHaveLength(0);
  });
});
