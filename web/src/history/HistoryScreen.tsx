export function HistoryScreen() {
  return (
    <div className="p-4">
      <h1 className="text-xl font-semibold tracking-tight">History</h1>
    </div>
  );
}
