// What the queries return of a page and of a block, and the validators of those values.
import { v, type Infer } from "convex/values";
import { nullable, pageOptionFields, pageStatFields } from "./args";
import type { Doc } from "./_generated/dataModel";

/** Which page a value is of, and its workspace. */
const pageIdentityFields = { page_id: v.string(), workspace_id: v.string() };
const pageMetaFields = {
  ...pageIdentityFields,
  title: v.string(),
  parent_page_id: nullable(v.string()),
  position: nullable(v.string()),
  /** The page's revision: 1 when created, one more with each applied save. */
  revision: v.number(),
  stats: nullable(v.object(pageStatFields)),
  options: v.object(pageOptionFields),
  created_at: v.string(),
  updated_at: v.string(),
};
const pageContentFields = {
  ...pageIdentityFields,
  /** The revision the content is at (1, without content, before the first save). */
  revision: v.number(),
  content_json: nullable(v.string()),
  conflict_detection_key: nullable(v.string()),
};

/** A page's metadata: everything but its content. */
export const pageMeta = v.object(pageMetaFields);
/** A page's content at its revision (content null, at revision 1, until the first save). */
export const pageContent = v.object(pageContentFields);
/** A whole page. */
export const page = v.object({ ...pageMetaFields, ...pageContentFields });
/** A search hit among pages. */
export const pageHit = v.object({ ...pageIdentityFields, title: v.string() });
/** A block. */
export const block = v.object({
  block_id: v.string(),
  page_id: v.string(),
  parent_block_id: nullable(v.string()),
  block_type: v.string(),
  content_json: v.string(),
});

export function pageMetaOf(doc: Doc<"pages">): Infer<typeof pageMeta> {
  return {
    page_id: doc._id,
    workspace_id: doc.workspace_id,
    title: doc.title,
    parent_page_id: doc.parent_page_id,
    position: doc.position,
    revision: doc.revision,
    stats: doc.stats,
    options: doc.options,
    created_at: doc.created_at,
    updated_at: doc.updated_at,
  };
}

export function pageContentOf(doc: Doc<"pages">): Infer<typeof pageContent> {
  return {
    page_id: doc._id,
    workspace_id: doc.workspace_id,
    revision: doc.revision,
    content_json: doc.content_json,
    conflict_detection_key: doc.conflict_detection_key,
  };
}

export function pageOf(doc: Doc<"pages">): Infer<typeof page> {
  return { ...pageMetaOf(doc), ...pageContentOf(doc) };
}

export function pageHitOf(doc: Doc<"pages">): Infer<typeof pageHit> {
  return { page_id: doc._id, workspace_id: doc.workspace_id, title: doc.title };
}

export function blockOf(doc: Doc<"blocks">): Infer<typeof block> {
  return {
    block_id: doc._id,
    page_id: doc.page_id,
    parent_block_id: doc.parent_block_id,
    block_type: doc.block_type,
    content_json: doc.content_json,
  };
}
