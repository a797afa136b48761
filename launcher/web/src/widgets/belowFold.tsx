// Parts of a page that lie below the fold when it opens at the window's sizes (below the part of the window where
// the column that scrolls them can be seen) come in the frame after the page's first: that frame is the sooner
// for it. Where they can be seen at once (a tall window, a body scrolled down) they are drawn with the page. Until
// they come, the room they take is kept, so nothing below moves and the scrollbar stays as it will be.
import { createContext, useContext, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";
import { afterNextFrame } from "../state/session";

// The lowest line at which `el` can be seen: the bottom of the nearest box around it that scrolls, within the
// window.
function seenUntil(el: HTMLElement): number {
  for (let box = el.parentElement; box; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if (overflow === "auto" || overflow === "scroll") return Math.min(box.getBoundingClientRect().bottom, window.innerHeight);
  }
  return window.innerHeight;
}

// Whether `place` (the first box of the part) was in view for the page's first frame, or that frame is drawn.
export function useDrawnBelowFold(place: RefObject<HTMLElement | null>): boolean {
  const [drawn, setDrawn] = useState(false);
  useLayoutEffect(() => {
    const el = place.current;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- parts that can be seen are drawn before the frame
    if (!el || el.getBoundingClientRect().top <= seenUntil(el)) return setDrawn(true);
    // Drawn at once in the task after that frame, so they are on the screen with the next one.
    return afterNextFrame(() => flushSync(() => setDrawn(true)));
  }, [place]);
  return drawn;
}

const Drawn = createContext(true);

// Whether the rows around are drawn yet: a row not drawn lays out only what sets its height (its texts, hidden).
export const useRowDrawn = () => useContext(Drawn);

// A column of rows drawn below the fold as above; it lies in its parent's column as its rows would.
export function BelowFold({ className, children }: { className: string; children: ReactNode }) {
  const place = useRef<HTMLDivElement>(null);
  const drawn = useDrawnBelowFold(place);
  return (
    <div ref={place} className={className}>
      <Drawn value={drawn}>{children}</Drawn>
    </div>
  );
}
