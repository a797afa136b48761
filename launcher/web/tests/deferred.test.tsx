import { render, screen } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { deferred } from "../src/state/deferred";

const Part = ({ text }: { text: string }) => <p>{text}</p>;

describe("parts in chunks of their own", () => {
  it("draws a part at once when its chunk came first", async () => {
    const part = deferred(async () => Part);
    await part.load();
    render(<part.Component text="loaded before" />);
    expect(screen.getByText("loaded before")).toBeTruthy();
  });

  it("draws a part whose chunk arrives between its first drawing and its effect", async () => {
    let arrive = () => {};
    const part = deferred(() => new Promise<typeof Part>((resolve) => (arrive = () => resolve(Part))));
    void part.load();
    // As in the browser: the passive effect runs in a task after the commit, the chunk's promise before it.
    function Arrival() {
      useLayoutEffect(() => arrive(), []);
      return null;
    }
    const act = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const before = act.IS_REACT_ACT_ENVIRONMENT;
    act.IS_REACT_ACT_ENVIRONMENT = false;
    const container = document.body.appendChild(document.createElement("div"));
    const root = createRoot(container);
    try {
      root.render(
        <>
          <part.Component text="arrived" />
          <Arrival />
        </>,
      );
      for (let i = 0; i < 50 && container.textContent !== "arrived"; i++) await new Promise((r) => setTimeout(r, 5));
      expect(container.textContent).toBe("arrived");
    } finally {
      root.unmount();
      container.remove();
      act.IS_REACT_ACT_ENVIRONMENT = before;
    }
  });
});
