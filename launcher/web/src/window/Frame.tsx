// The ornamented frame over a panel, drawn as its four sides (theme.css says why).
export function Frame() {
  return (
    <div className="qor-frame">
      <div />
      <div />
      <div />
      <div />
    </div>
  );
}
