// The publisher's site, fixed when the interface is built: the build passes
// HALVET_PUBLISHER_SITE, the same setting the access table's HTTP scope is
// made from, so the page asks only for addresses that scope allows.

declare const __HALVET_PUBLISHER_SITE__: string;

/** The catalogue's and the news' folder on the publisher's site. */
export function publisherBase(): string {
  return `${__HALVET_PUBLISHER_SITE__.replace(/\/+$/, "")}/halvet`;
}
