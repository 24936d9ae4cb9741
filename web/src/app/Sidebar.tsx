import { Clock3, FileImage, FileText, LayoutGrid, Settings, type LucideIcon } from "lucide-react";
import type { MouseEvent } from "react";
import { Link, NavLink } from "react-router";
import { joinClassNames } from "../lib/joinClassNames";
import { openExternalAddress } from "./brandLink";
import { WEBSITE_URL } from "./config";

interface NavItem {
  to: string;
  label: string;
  icon: LucideIcon;
}

export const WORKSPACE_NAV_ITEMS: NavItem[] = [
  { to: "/workspace/images", label: "Images", icon: FileImage },
  { to: "/workspace/pdf", label: "PDF", icon: FileText },
];

function SectionLink({ to, label, icon: Icon }: NavItem) {
  // Section links look the same whether their route is current or not.
  return (
    <Link
      to={to}
      className={joinClassNames(
        "flex h-7 items-center gap-1.5 rounded-md px-2 text-[11px] font-semibold uppercase tracking-[0.12em]",
        "text-sidebar-foreground/50 transition-colors hover:bg-sidebar-accent hover:text-sidebar-foreground",
      )}
    >
      <Icon className="h-3 w-3 shrink-0" aria-hidden="true" />
      <span className="truncate">{label}</span>
    </Link>
  );
}

function ItemLink({ to, label, icon: Icon }: NavItem) {
  return (
    <NavLink
      to={to}
      className={({ isActive }) =>
        joinClassNames(
          "flex h-8 items-center gap-2 rounded-md pl-[23px] pr-2.5 text-xs font-medium transition-colors",
          isActive
            ? "bg-sidebar-accent text-sidebar-accent-foreground"
            : "text-sidebar-foreground/65 hover:bg-sidebar-accent hover:text-sidebar-foreground",
        )
      }
    >
      <Icon className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
      <span className="truncate">{label}</span>
    </NavLink>
  );
}

function BrandLink() {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    void openExternalAddress(WEBSITE_URL);
  };
  const logoClass = "h-8 w-8 shrink-0 rounded-lg object-contain shadow-sm";
  return (
    <a
      href={WEBSITE_URL}
      target="_blank"
      rel="noreferrer"
      onClick={onClick}
      className={joinClassNames(
        "flex min-w-0 flex-1 items-center gap-3 rounded-lg px-1 py-1 transition-colors hover:bg-sidebar-accent/70",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-sidebar-ring",
      )}
    >
      <img src="/brand-logo.png" alt="Vornelda" className={joinClassNames(logoClass, "dark:hidden")} />
      <img src="/brand-logo-dark.png" alt="" aria-hidden="true" className={joinClassNames(logoClass, "hidden dark:block")} />
      <span className="truncate text-base font-semibold tracking-tight">Vornelda</span>
    </a>
  );
}

export function Sidebar() {
  return (
    <aside className="flex h-full w-56 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground">
      <div className="flex h-14 shrink-0 items-center border-b border-sidebar-border px-4">
        <BrandLink />
      </div>
      <nav className="flex flex-1 flex-col gap-5 overflow-y-auto px-3 py-4">
        <div className="flex flex-col gap-2">
          <SectionLink to="/workspace/images" label="Workspace" icon={LayoutGrid} />
          <div className="flex flex-col gap-1">
            {WORKSPACE_NAV_ITEMS.map((item) => (
              <ItemLink key={item.to} {...item} />
            ))}
          </div>
        </div>
        <SectionLink to="/history" label="History" icon={Clock3} />
        <SectionLink to="/settings" label="Settings" icon={Settings} />
      </nav>
    </aside>
  );
}
