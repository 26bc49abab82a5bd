// "tray": the tray icon. Events of the icon itself (clicks, hovering) come
// on a channel whose messages the launcher does not need.
import { createChannel, invoke, type Rid } from "./core";
import type { Menu } from "./menu";

export interface TrayOptions {
  menu: Menu;
  icon: Rid | null;
  menuOnLeftClick: boolean;
}

export async function newTrayIcon({ menu, icon, menuOnLeftClick }: TrayOptions): Promise<[Rid, string]> {
  const handler = createChannel(() => {});
  return invoke<[Rid, string]>("plugin:tray|new", {
    options: { menu: [menu.rid, "Menu"], menuOnLeftClick, icon },
    handler,
  });
}
