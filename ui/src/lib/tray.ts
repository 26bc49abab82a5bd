export async function setupTray(): Promise<void> {
  throw new Error("tray not available");
}
