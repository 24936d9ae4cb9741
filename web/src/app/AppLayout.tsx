import { AppRoutes } from "./AppRoutes";
import { Sidebar } from "./Sidebar";

export function AppLayout() {
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background text-foreground">
      <Sidebar />
      <main className="flex min-w-0 flex-1 flex-col overflow-hidden bg-background">
        <div className="flex-1 overflow-auto">
          <AppRoutes />
        </div>
      </main>
    </div>
  );
}
