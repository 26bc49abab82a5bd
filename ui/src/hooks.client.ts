import type { HandleClientError } from "@sveltejs/kit";

// The router's own message ("Not Found", "Internal Error") stands; the error
// goes to the console only.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
