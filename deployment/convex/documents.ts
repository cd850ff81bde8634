// The page document commands ("documents.save", "documents.title.update", "documents.stats.update",
// "documents.options.update") and queries ("documents.meta.get", "documents.content.get").
import { pageIn, readablePage } from "./access";
import {
  FIRST_REVISION,
  GetPageContent,
  GetPageMeta,
  SavePageContent,
  UpdatePageOptions,
  UpdatePageStats,
  UpdatePageTitle,
  pageOptionFields,
  pageStatFields,
} from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";
import { readQuery } from "./reads";
import { pageContent, pageContentOf, pageMeta, pageMetaOf } from "./views";

/**
 * Saves a page's content. The save names the revision it is based on (`revision`; revisions count
 * from 1, a new page's) and applies only when that is the page's current revision N: the page then
 * holds the content and the conflict detection key and is at revision N + 1. A save based on another
 * revision is refused as Conflict and changes nothing; a save that names no revision is Rejected (it
 * could overwrite a save it has not seen), and so is one that names a revision below 1 or not a whole
 * number. A payload `workspace_id` other than the command's workspace is NotFound. Affected: the page;
 * revision: the new one.
 */
export const updateContent = commandMutation({
  route: "documents:updateContent",
  payload: SavePageContent,
  record: "SavePageContent",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const base = payload.revision;
    if (base === null) {
      refuse("Rejected", `a save of page ${payload.page_id} must name the revision it is based on`);
    }
    if (!Number.isSafeInteger(base) || base < FIRST_REVISION) {
      refuse("Rejected", `revision ${base} is not a revision number: revisions count from ${FIRST_REVISION}`);
    }
    if (payload.workspace_id !== null && payload.workspace_id !== workspaceId) {
      refuse("NotFound", `page ${payload.page_id} not found in workspace ${payload.workspace_id}`);
    }
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    if (base !== page.revision) {
      refuse(
        "Conflict",
        `page ${payload.page_id} is at revision ${page.revision}; the save is based on revision ${base}`,
      );
    }
    const revision = page.revision + 1;
    await ctx.db.patch("pages", page._id, {
      content_json: payload.content_json,
      conflict_detection_key: payload.conflict_detection_key,
      revision,
      updated_at: now,
    });
    return { affected: [{ object_type: "page", object_id: page._id }], revision };
  },
});

/** Renames a page. Affected: the page. */
export const updateTitle = commandMutation({
  route: "documents:updateTitle",
  payload: UpdatePageTitle,
  record: "UpdatePageTitle",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    await ctx.db.patch("pages", page._id, { title: payload.title, updated_at: now });
    return { affected: [{ object_type: "page", object_id: page._id }] };
  },
});

/** Replaces a page's statistics; each count must be a whole number, not negative (else Rejected). A
 * count sent as -0 is stored as 0. Affected: the page. */
export const updateStats = commandMutation({
  route: "documents:updateStats",
  payload: UpdatePageStats,
  record: "UpdatePageStats",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const names = Object.keys(pageStatFields) as Array<keyof typeof pageStatFields>;
    for (const name of names) {
      if (!Number.isSafeInteger(payload[name]) || payload[name] < 0) {
        refuse("Rejected", `${name} must be a whole number that is not negative, not ${payload[name]}`);
      }
    }
    // -0 === 0, so a -0 is stored as the number 0 (the backend would keep -0 as a float of its own).
    const stats = Object.fromEntries(names.map((name) => [name, payload[name] === 0 ? 0 : payload[name]])) as Record<
      (typeof names)[number],
      number
    >;
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    await ctx.db.patch("pages", page._id, { stats, updated_at: now });
    return { affected: [{ object_type: "page", object_id: page._id }] };
  },
});

/** Sets the options the command sets; an option that is null stays as it was. A command that sets none
 * changes nothing and says so in a warning. Affected: the page. */
export const updateOptions = commandMutation({
  route: "documents:updateOptions",
  payload: UpdatePageOptions,
  record: "UpdatePageOptions",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    const options = { ...page.options };
    let changed = 0;
    for (const name of Object.keys(pageOptionFields) as Array<keyof typeof options>) {
      const value = payload[name];
      if (value !== null) {
        (options as Record<string, unknown>)[name] = value;
        changed += 1;
      }
    }
    const affected = [{ object_type: "page" as const, object_id: page._id }];
    if (changed === 0) {
      return { affected, warnings: ["the command sets no option; the page's options stay as they were"] };
    }
    await ctx.db.patch("pages", page._id, { options, updated_at: now });
    return { affected };
  },
});

/** A page's metadata: title, parent, position, revision, statistics and options. */
export const getMeta = readQuery({
  route: "documents:getMeta",
  payload: GetPageMeta,
  record: "GetPageMeta",
  returns: pageMeta,
  names: (args, payload) => [args.workspace_id, payload.workspace_id],
  read: async (ctx, read) => pageMetaOf(await readablePage(ctx, read, read.payload.page_id)),
});

/** A page's content at its current revision, with the conflict detection key of the save. */
export const getContent = readQuery({
  route: "documents:getContent",
  payload: GetPageContent,
  record: "GetPageContent",
  returns: pageContent,
  names: (args, payload) => [args.workspace_id, payload.workspace_id],
  read: async (ctx, read) => pageContentOf(await readablePage(ctx, read, read.payload.page_id)),
});
