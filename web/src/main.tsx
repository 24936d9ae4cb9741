import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { installDropGuard } from "./app/dropGuard";
import { installMeasureHooks } from "./lib/measureHooks";
// sonner also injects these rules as an inline style element; bundling them keeps toasts styled
// under a content policy that refuses inline styles.
import "sonner/dist/styles.css";
import "./index.css";

installDropGuard(window);
installMeasureHooks(window);

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
