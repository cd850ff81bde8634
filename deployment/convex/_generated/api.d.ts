/* eslint-disable */
/**
 * Generated `api` utility.
 *
 * THIS CODE IS AUTOMATICALLY GENERATED.
 *
 * To regenerate, run `npx convex dev`.
 * @module
 */

import type {
  ApiFromModules,
  FilterApi,
  FunctionReference,
} from "convex/server";
import type * as access from "../access.js";
import type * as args from "../args.js";
import type * as batch from "../batch.js";
import type * as blocks from "../blocks.js";
import type * as commands from "../commands.js";
import type * as documents from "../documents.js";
import type * as errors from "../errors.js";
import type * as ledger from "../ledger.js";
import type * as members from "../members.js";
import type * as ordering from "../ordering.js";
import type * as pages from "../pages.js";
import type * as queries from "../queries.js";
import type * as reads from "../reads.js";
import type * as records from "../records.js";
import type * as search from "../search.js";
import type * as trail from "../trail.js";
import type * as views from "../views.js";
import type * as workspaces from "../workspaces.js";

/**
 * A utility for referencing Convex functions in your app's API.
 *
 * Usage:
 * ```js
 * const myFunctionReference = api.myModule.myFunction;
 * ```
 */
declare const fullApi: ApiFromModules<{
  access: typeof access;
  args: typeof args;
  batch: typeof batch;
  blocks: typeof blocks;
  commands: typeof commands;
  documents: typeof documents;
  errors: typeof errors;
  ledger: typeof ledger;
  members: typeof members;
  ordering: typeof ordering;
  pages: typeof pages;
  queries: typeof queries;
  reads: typeof reads;
  records: typeof records;
  search: typeof search;
  trail: typeof trail;
  views: typeof views;
  workspaces: typeof workspaces;
}>;
export declare const api: FilterApi<
  typeof fullApi,
  FunctionReference<any, "public">
>;
export declare const internal: FilterApi<
  typeof fullApi,
  FunctionReference<any, "internal">
>;
