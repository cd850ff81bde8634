// The arguments every function of the routing tables receives, as the bridge writes them: the request's
// context, then the command (or the query) with its typed payload. Every member is always present; an
// absent optional value is null, never a missing member, so optional values are `nullable(...)` and no
// validator here uses `v.optional`. An extra or a missing member is refused before a handler runs.
import { v, type GenericValidator, type Infer, type VObject } from "convex/values";

/** A value that may be null: how the bridge writes an absent optional value. */
export function nullable<T extends GenericValidator>(value: T) {
  return v.union(v.null(), value);
}

const optionalString = nullable(v.string());

/** Whether `text` is empty or only white space (the Unicode White_Space characters). */
export function isBlank(text: string): boolean {
  return /^\p{White_Space}*$/u.test(text);
}

/** The bridge's actor of a command (the request context's, not the envelope's). */
export const actor = v.object({ type: v.string(), id: v.string(), session_id: optionalString });

/** The channel and client through which a request came. */
export const source = v.object({ channel: v.string(), client: v.string() });

/** What a command names as acted on. */
export const target = nullable(
  v.object({ workspace_id: optionalString, page_id: optionalString, block_id: optionalString }),
);

// ---- payload records ----------------------------------------------------------------------------------

/** The display options of a page, in the order the payload record declares them. */
export const pageOptionFields = {
  wide_layout: nullable(v.boolean()),
  small_text: nullable(v.boolean()),
  show_heading_numbers: nullable(v.boolean()),
  show_toc: nullable(v.boolean()),
  show_structure: nullable(v.boolean()),
  protect_editing: nullable(v.boolean()),
  show_word_count: nullable(v.boolean()),
  collapse_backlinks: nullable(v.boolean()),
  page_font: optionalString,
  layout_density: optionalString,
  hide_child_pages: nullable(v.boolean()),
  show_block_ref_count: nullable(v.boolean()),
  embed_default_block_id: optionalString,
};

/** The options of a page none of whose options was ever set. */
export function unsetPageOptions(): Infer<VObject<any, typeof pageOptionFields>> {
  return Object.fromEntries(Object.keys(pageOptionFields).map((name) => [name, null])) as Infer<
    VObject<any, typeof pageOptionFields>
  >;
}

/** The statistics a client reports of a page. */
export const pageStatFields = {
  word_count: v.number(),
  character_count: v.number(),
  block_count: v.number(),
  todo_total: v.number(),
  todo_done: v.number(),
};

// The fields that several records share, each said once and spread into the records below.

/** The page a record is about. */
const pageField = { page_id: v.string() };
/** The block a record is about. */
const blockField = { block_id: v.string() };
/** The workspace the record expects the page in (null: it names none; the request's still applies). */
const pageWorkspaceField = { workspace_id: optionalString };
/** Where a block goes: under a parent block (null: at the top level), right after a sibling (null: first
 * among its siblings). */
const blockPlacementFields = { parent_block_id: optionalString, after_block_id: optionalString };
/** The text searched for and the most hits wanted (null: the function's default). */
const searchFields = { text: v.string(), limit: nullable(v.number()) };

export const CreateWorkspace = v.object({
  type: v.literal("CreateWorkspace"),
  name: v.string(),
  slug: optionalString,
});
export const CreatePage = v.object({
  type: v.literal("CreatePage"),
  title: v.string(),
  parent_page_id: optionalString,
  position: optionalString,
});
/** The revision of a new page: revisions count from 1, and each applied save makes the next. */
export const FIRST_REVISION = 1;

export const SavePageContent = v.object({
  type: v.literal("SavePageContent"),
  ...pageField,
  ...pageWorkspaceField,
  revision: nullable(v.number()),
  content_json: v.string(),
  conflict_detection_key: optionalString,
});
export const UpdatePageTitle = v.object({ type: v.literal("UpdatePageTitle"), ...pageField, title: v.string() });
export const UpdatePageStats = v.object({ type: v.literal("UpdatePageStats"), ...pageField, ...pageStatFields });
export const UpdatePageOptions = v.object({ type: v.literal("UpdatePageOptions"), ...pageField, ...pageOptionFields });
export const InsertBlock = v.object({
  type: v.literal("InsertBlock"),
  ...pageField,
  ...blockPlacementFields,
  block_type: v.string(),
  content_json: v.string(),
});
export const UpdateBlock = v.object({
  type: v.literal("UpdateBlock"),
  ...blockField,
  block_type: optionalString,
  content_json: optionalString,
});
export const MoveBlock = v.object({ type: v.literal("MoveBlock"), ...blockField, ...blockPlacementFields });
export const DeleteBlock = v.object({ type: v.literal("DeleteBlock"), ...blockField });

export const GetPage = v.object({ type: v.literal("GetPage"), ...pageField });
export const GetPageMeta = v.object({ type: v.literal("GetPageMeta"), ...pageField, ...pageWorkspaceField });
export const GetPageContent = v.object({ type: v.literal("GetPageContent"), ...pageField, ...pageWorkspaceField });
export const ListPageBlocks = v.object({ type: v.literal("ListPageBlocks"), ...pageField });
export const SearchPages = v.object({ type: v.literal("SearchPages"), ...searchFields });
export const SearchBlocks = v.object({ type: v.literal("SearchBlocks"), ...searchFields, page_id: optionalString });

/** Every command payload record: what a command of a name outside the table may carry. */
export const AnyCommandPayload = v.union(
  CreateWorkspace,
  CreatePage,
  SavePageContent,
  UpdatePageTitle,
  UpdatePageStats,
  UpdatePageOptions,
  InsertBlock,
  UpdateBlock,
  MoveBlock,
  DeleteBlock,
);

/** Every query payload record: what a query of a name outside the table may carry. */
export const AnyQueryPayload = v.union(GetPage, GetPageMeta, GetPageContent, ListPageBlocks, SearchPages, SearchBlocks);

// ---- the two argument forms ---------------------------------------------------------------------------

/** A payload validator: one record, or a union of records. */
export type PayloadValidator = VObject<any, any, "required", any> | typeof AnyCommandPayload | typeof AnyQueryPayload;

/** The members of both argument forms that describe the request: its function's name and the context's
 * identifiers. */
const requestFields = {
  name: v.string(),
  request_id: v.string(),
  trace_id: v.string(),
  deployment_id: optionalString,
  project_id: optionalString,
  workspace_id: optionalString,
  tenant_id: optionalString,
};

/** The arguments of a mutation whose command carries the payload `payload` (or null). */
export function commandArgs<P extends PayloadValidator>(payload: P) {
  return {
    kind: v.literal("command"),
    ...requestFields,
    idempotency_key: optionalString,
    actor,
    source,
    command: v.object({
      command_id: v.string(),
      idempotency_key: optionalString,
      workspace_id: v.string(),
      target,
      payload: nullable(payload),
      reason: optionalString,
      refs: v.array(v.string()),
    }),
  };
}

/** The arguments of a query that carries the payload `payload` (or null). */
export function queryArgs<P extends PayloadValidator>(payload: P) {
  return {
    kind: v.literal("query"),
    ...requestFields,
    actor_id: v.string(),
    source,
    query: v.object({ payload: nullable(payload) }),
  };
}

const commandArgsShape = v.object(commandArgs(AnyCommandPayload));
const queryArgsShape = v.object(queryArgs(AnyQueryPayload));

/** A mutation's arguments with the payload `P`. */
export type CommandArgs<P> = Omit<Infer<typeof commandArgsShape>, "command"> & {
  command: Omit<Infer<typeof commandArgsShape>["command"], "payload"> & { payload: P | null };
};

/** A query's arguments with the payload `P`. */
export type QueryArgs<P> = Omit<Infer<typeof queryArgsShape>, "query"> & { query: { payload: P | null } };
