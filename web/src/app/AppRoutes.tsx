import { Navigate, Route, Routes } from "react-router";
import { HistoryScreen } from "../history/HistoryScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { WorkspaceScreen } from "../workspace/WorkspaceScreen";

export const DEFAULT_ROUTE = "/workspace/images";

export function AppRoutes() {
  // No catch-all: an unknown path leaves the main area empty while the sidebar stays.
  return (
    <Routes>
      <Route path="/" element={<Navigate to={DEFAULT_ROUTE} replace />} />
      <Route path="/workspace" element={<Navigate to={DEFAULT_ROUTE} replace />} />
      <Route path="/workspace/:source" element={<WorkspaceScreen />} />
      <Route path="/history" element={<HistoryScreen />} />
      <Route path="/settings" element={<SettingsScreen />} />
    </Routes>
  );
}
