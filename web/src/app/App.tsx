import { StrictMode } from "react";
import { BrowserRouter } from "react-router";
import { Toaster } from "sonner";
import { LocalOcrProvider } from "../engine/LocalOcrContext";
import { SettingsProvider } from "../settings/SettingsContext";
import { ThemeProvider } from "../theme/ThemeContext";
import { AppLayout } from "./AppLayout";

export function App() {
  return (
    <StrictMode>
      <BrowserRouter>
        <ThemeProvider>
          <SettingsProvider>
            <LocalOcrProvider>
              <AppLayout />
              <Toaster richColors position="top-right" />
            </LocalOcrProvider>
          </SettingsProvider>
        </ThemeProvider>
      </BrowserRouter>
    </StrictMode>
  );
}
