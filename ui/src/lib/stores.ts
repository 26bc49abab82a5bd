// The two stores through which an install reports to the frame. The Project
// screen writes them; the layout only reads them.
import { writable } from "svelte/store";

export const isInstalling = writable(false);
export const installProgress = writable(0);
