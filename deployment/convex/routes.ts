// The functions of both routing tables and the protocol name each carries out: the name the bridge
// routes to the function, and the only one the function accepts in its arguments' `name` (a call under
// another name is refused, so a misrouted command is never carried out as another). The two fallbacks,
// commands:unknown and queries:unknown, take every other name and refuse it.
import { refuse } from "./errors";
import { quoted } from "./limits";

/** Each routed function: its path, whether it is a mutation or a query, and its protocol name. */
export const ROUTES = [
  { path: "workspaces:create", kind: "mutation", name: "create_workspace" },
  { path: "pages:create", kind: "mutation", name: "create_page" },
  { path: "documents:updateContent", kind: "mutation", name: "documents.save" },
  { path: "documents:updateTitle", kind: "mutation", name: "documents.title.update" },
  { path: "documents:updateStats", kind: "mutation", name: "documents.stats.update" },
  { path: "documents:updateOptions", kind: "mutation", name: "documents.options.update" },
  { path: "blocks:insert", kind: "mutation", name: "insert_block" },
  { path: "blocks:update", kind: "mutation", name: "update_block" },
  { path: "blocks:move", kind: "mutation", name: "move_block" },
  { path: "blocks:delete", kind: "mutation", name: "delete_block" },
  { path: "documents:getMeta", kind: "query", name: "documents.meta.get" },
  { path: "documents:getContent", kind: "query", name: "documents.content.get" },
  { path: "pages:get", kind: "query", name: "get_page" },
  { path: "blocks:list_by_page", kind: "query", name: "list_page_blocks" },
  { path: "search:pages", kind: "query", name: "search_pages" },
  { path: "search:blocks", kind: "query", name: "search_blocks" },
] as const;

/** The mutation where the bridge routes every command name outside its table (commands.ts). */
export const COMMAND_FALLBACK = "commands:unknown";

/** A routed function. */
export type Route = (typeof ROUTES)[number];
/** The path of a routed mutation, or of a routed query. */
export type RoutedPath<K extends Route["kind"]> = Extract<Route, { kind: K }>["path"];

/** The protocol name of the routed function `path`. */
export function protocolName<K extends Route["kind"]>(kind: K, path: RoutedPath<K>): string {
  const route = ROUTES.find((each) => each.kind === kind && each.path === path);
  if (route === undefined) {
    throw new Error(`${path} is no routed ${kind}`);
  }
  return route.name;
}

/** Rejected unless `given` (the arguments' `name`) is `own`, the function's protocol name. */
export function requireName(own: string, given: string): void {
  if (given !== own) {
    refuse("Rejected", `this function carries out ${JSON.stringify(own)}, not ${quoted(given)}`);
  }
}
