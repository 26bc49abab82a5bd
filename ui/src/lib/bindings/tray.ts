// "tray": the tray icon. The icon is made whenever the desktop's indicator
// library loads, and shows whenever a tray host is there; the channel
// reports {shown: true} while it can be seen and {shown: false} while it
// cannot, first on creation and then at each change.
import { createChannel, invoke, type Rid } from "./core";
import type { Menu } from "./menu";

export interface TrayOptions {
  menu: Menu;
  icon: Rid | null;
  menuOnLeftClick: boolean;
}

export async function newTrayIcon(
  { menu, icon, menuOnLeftClick }: TrayOptions,
  onShown: (shown: boolean) => void,
): Promise<[Rid, string]> {
  const handler = createChannel((message: { shown?: unknown }) => {
    if (typeof message?.shown === "boolean") onShown(message.shown);
  });
  return invoke<[Rid, string]>("plugin:tray|new", {
    options: { menu: [menu.rid, "Menu"], menuOnLeftClick, icon },
    handler,
  });
}
