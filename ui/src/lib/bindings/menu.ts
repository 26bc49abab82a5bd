// "menu": menus the page builds for its tray icon. Each item's choice
// arrives on that item's own channel.
import { createChannel, invoke, type Rid } from "./core";

export interface MenuItemOptions {
  id: string;
  text: string;
  action: () => void;
}

export interface Menu {
  rid: Rid;
  id: string;
}

export async function newMenu(items: MenuItemOptions[]): Promise<Menu> {
  const options = {
    items: items.map(({ id, text, action }) => ({ id, text, handler: createChannel(() => action()) })),
  };
  // The menu's own channel hears of every choice; the items' channels act.
  const handler = createChannel(() => {});
  const [rid, id] = await invoke<[Rid, string]>("plugin:menu|new", { kind: "Menu", options, handler });
  return { rid, id };
}
