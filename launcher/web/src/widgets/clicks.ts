// A button whose press puts another control under the pointer (the next step of a dialog, a confirmation in
// the place of the button that asked for it) acts on the first click of a multi-click only: the second click
// of a double-click would otherwise press what took its place. A press by keyboard counts no clicks (detail 0).
export function firstClickOnly(action: () => void) {
  return (e: { detail: number }) => {
    if (e.detail > 1) return;
    action();
  };
}
