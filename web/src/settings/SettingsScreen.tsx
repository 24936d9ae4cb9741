export function SettingsScreen() {
  return (
    <div className="p-4">
      <h1 className="text-xl font-semibold tracking-tight">Settings</h1>
    </div>
  );
}
