// Rendered in the window only: nothing on a server, nothing ahead of time.
export const ssr = false;
export const prerender = false;
