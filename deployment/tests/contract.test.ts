// The functions held to what the sender sends: deployment/contract.json is `varnel-relay --commands --json`
// (a test of the C++ build keeps the file equal to it). Every route is a public function of its kind whose
// payload validator has exactly the record's members, every function that takes the bridge's arguments
// is a route or a fallback, the functions refuse with the kinds the sender reads and no other, and a new
// page is at the sender's first revision. A route, member or kind added on one side only fails here or
// there.
import { readFileSync, readdirSync } from "node:fs";
import { makeFunctionReference } from "convex/server";
import { describe, expect, test } from "vitest";
import { api } from "../convex/_generated/api";
import { BATCH_PATHS } from "../convex/batch";
import { REFUSAL_KINDS } from "../convex/errors";
import { BATCH_BYTES, BATCH_COMMANDS } from "../convex/limits";
import { ROUTES } from "../convex/routes";
import { caller, deployment, expectRefusal, idOf, payloads } from "./fixture";

type MemberType = "String" | "Integer" | "Boolean";
type Member = { name: string; type: MemberType; nullable: boolean };
type Route = { name: string; kind: "mutation" | "query"; function: string; record: string; members: Member[] };
type Contract = {
  routes: Route[];
  fallbacks: Array<{ kind: "mutation" | "query"; function: string }>;
  batch: { kind: "mutation"; function: string; max_commands: number; max_bytes: number };
  refusal_kinds: string[];
  initial_revision: number;
};

const contract = JSON.parse(readFileSync(new URL("../contract.json", import.meta.url), "utf8")) as Contract;

// A validator as a registered function exports it (the JSON form of `convex/values` validators).
type Validator = { type: string; value?: unknown };
type Field = { fieldType: Validator; optional: boolean };
type RegisteredFunction = { isMutation?: boolean; isQuery?: boolean; isPublic?: boolean; exportArgs(): string };

const FUNCTIONS = new URL("../convex/", import.meta.url);
const modules = Object.fromEntries(
  await Promise.all(
    readdirSync(FUNCTIONS)
      .filter((file) => /^[^.]+\.ts$/.test(file) && file !== "schema.ts")
      .map(async (file) => [file.replace(/\.ts$/, ""), await import(new URL(file, FUNCTIONS).href)] as const),
  ),
) as Record<string, Record<string, unknown>>;

function registered(path: string): RegisteredFunction | undefined {
  const [module, name] = path.split(":") as [string, string];
  const found = modules[module]?.[name] as RegisteredFunction | undefined;
  return typeof found?.exportArgs === "function" ? found : undefined;
}

function fieldsOf(validator: Validator): Record<string, Field> {
  expect(validator.type).toBe("object");
  return validator.value as Record<string, Field>;
}

/** The payload validator of a function of the routing tables: `command.payload` or `query.payload`, a
 * union of null and the record (or the records) it takes. */
function payloadValidator(fn: RegisteredFunction): Validator[] {
  const args = fieldsOf(JSON.parse(fn.exportArgs()) as Validator);
  const holder = args.command ?? args.query;
  expect(holder, "the arguments carry a command or a query").toBeDefined();
  const payload = fieldsOf(holder!.fieldType).payload!.fieldType;
  expect(payload.type).toBe("union");
  const [none, ...records] = payload.value as Validator[];
  expect(none).toEqual({ type: "null" });
  return records.length === 1 && records[0]!.type === "union" ? (records[0]!.value as Validator[]) : records;
}

/** The record a payload validator of one record stands for: its "type" literal and members. */
function recordOf(validator: Validator): { record: string; members: Member[] } {
  const { type, ...rest } = fieldsOf(validator);
  expect(type?.fieldType.type).toBe("literal");
  const members = Object.entries(rest).map(([name, field]): Member => {
    expect(field.optional, `${name}: the bridge always writes every member`).toBe(false);
    const nullable = field.fieldType.type === "union";
    const value = nullable ? (field.fieldType.value as Validator[]) : [field.fieldType];
    if (nullable) {
      expect(value).toHaveLength(2);
      expect(value[0]).toEqual({ type: "null" });
    }
    const kind = value[value.length - 1]!.type;
    const types: Record<string, MemberType> = { string: "String", number: "Integer", boolean: "Boolean" };
    expect(types[kind], `${name}: a ${kind} member`).toBeDefined();
    return { name, type: types[kind]!, nullable };
  });
  return { record: type!.fieldType.value as string, members };
}

const byName = (a: Member, b: Member) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

describe("the routes of the sender's tables", () => {
  test.each(contract.routes.map((route) => [route.name, route] as const))(
    "%s is a public function of its kind with exactly its record's members",
    (_name, route) => {
      const fn = registered(route.function);
      expect(fn, `${route.function} is exported`).toBeDefined();
      expect(fn!.isPublic).toBe(true);
      expect(route.kind === "mutation" ? fn!.isMutation : fn!.isQuery).toBe(true);
      const records = payloadValidator(fn!);
      expect(records).toHaveLength(1);
      const { record, members } = recordOf(records[0]!);
      expect(record).toBe(route.record);
      expect([...members].sort(byName)).toEqual([...route.members].sort(byName));
    },
  );

  test("the functions' own table of names is the sender's", () => {
    const ours = ROUTES.map((route) => ({ name: route.name, kind: route.kind, function: route.path }));
    const theirs = contract.routes.map((route) => ({ name: route.name, kind: route.kind, function: route.function }));
    expect(ours).toEqual(theirs);
  });

  test("each fallback is public, of its kind, and takes every record of its kind", () => {
    for (const fallback of contract.fallbacks) {
      const fn = registered(fallback.function);
      expect(fn, fallback.function).toBeDefined();
      expect(fn!.isPublic).toBe(true);
      expect(fallback.kind === "mutation" ? fn!.isMutation : fn!.isQuery).toBe(true);
      const records = payloadValidator(fn!).map(recordOf);
      const expected = contract.routes
        .filter((route) => route.kind === fallback.kind)
        .map((route) => ({ record: route.record, members: [...route.members].sort(byName) }));
      const given = records.map((each) => ({ record: each.record, members: [...each.members].sort(byName) }));
      const byRecord = (a: { record: string }, b: { record: string }) => a.record.localeCompare(b.record);
      expect(given.sort(byRecord)).toEqual(expected.sort(byRecord));
    }
  });

  test("every public function that takes the bridge's arguments is a route or a fallback", () => {
    const known = new Set([...contract.routes, ...contract.fallbacks].map((route) => route.function));
    const found: string[] = [];
    for (const [module, exports] of Object.entries(modules)) {
      for (const [name, value] of Object.entries(exports)) {
        const fn = value as RegisteredFunction;
        if (typeof fn?.exportArgs !== "function" || fn.isPublic !== true) {
          continue;
        }
        const args = JSON.parse(fn.exportArgs()) as Validator;
        const fields = args.type === "object" ? (args.value as Record<string, Field>) : {};
        if (fields.kind?.fieldType.type === "literal") {
          found.push(`${module}:${name}`);
        }
      }
    }
    expect(found.filter((path) => !known.has(path))).toEqual([]);
    expect(found.sort()).toEqual([...known].sort());
  });
});

describe("the batch function", () => {
  test("is a public mutation at the contract's path, with the contract's bounds", () => {
    const fn = registered(contract.batch.function);
    expect(fn, `${contract.batch.function} is exported`).toBeDefined();
    expect(fn!.isPublic).toBe(true);
    expect(contract.batch.kind).toBe("mutation");
    expect(fn!.isMutation).toBe(true);
    expect(Object.keys(fieldsOf(JSON.parse(fn!.exportArgs()) as Validator))).toEqual(["commands"]);
    expect({ max_commands: contract.batch.max_commands, max_bytes: contract.batch.max_bytes }).toEqual({
      max_commands: BATCH_COMMANDS,
      max_bytes: BATCH_BYTES,
    });
  });

  test("runs exactly the contract's mutations: its routes and its fallback, not itself", () => {
    const mutations = [...contract.routes, ...contract.fallbacks]
      .filter((each) => each.kind === "mutation")
      .map((each) => each.function);
    expect([...BATCH_PATHS].sort()).toEqual(mutations.sort());
    expect(BATCH_PATHS.has(contract.batch.function)).toBe(false);
  });
});

describe("refusals", () => {
  test("the kinds the functions refuse with are those the sender reads", () => {
    expect([...REFUSAL_KINDS].sort()).toEqual([...contract.refusal_kinds].sort());
  });

  test("every refusal goes through refuse(), whose kind is one of them", () => {
    for (const file of readdirSync(FUNCTIONS).filter((name) => name.endsWith(".ts"))) {
      const source = readFileSync(new URL(file, FUNCTIONS), "utf8");
      if (file !== "errors.ts") {
        expect(source, `${file} builds a ConvexError of its own`).not.toMatch(/new ConvexError/);
      }
      for (const [, kind] of source.matchAll(/refuse\(\s*"([^"]*)"/g)) {
        expect(contract.refusal_kinds, `${file} refuses with ${kind}`).toContain(kind);
      }
    }
  });
});

/** A payload of `route`'s record with every member: texts "x", whole numbers 1, booleans null. */
function samplePayload(route: Route): Record<string, unknown> {
  const payload: Record<string, unknown> = { type: route.record };
  for (const member of route.members) {
    payload[member.name] = member.nullable ? null : member.type === "String" ? "x" : 1;
  }
  return payload;
}

describe("names", () => {
  test.each(contract.routes.map((route) => [route.function, route] as const))(
    "%s refuses the name of every other route, and writes nothing",
    async (_path, route) => {
      const t = deployment();
      const alice = caller(t, "alice");
      await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace());
      const rows = async () =>
        await t.run(async (ctx) => {
          const counts: Record<string, number> = {};
          for (const table of ["workspaces", "members", "pages", "blocks", "idempotency_keys", "command_log"] as const) {
            counts[table] = (await ctx.db.query(table).collect()).length;
          }
          counts.domain_events = (await ctx.db.query("domain_events").collect()).length;
          return counts;
        });
      const before = await rows();
      for (const other of contract.routes.filter((each) => each.name !== route.name)) {
        const payload = samplePayload(route);
        const call =
          route.kind === "mutation"
            ? alice.command(makeFunctionReference<"mutation">(route.function), other.name, payload, {
                idempotency_key: `key_${other.name}`,
              })
            : alice.query(makeFunctionReference<"query">(route.function), other.name, payload);
        await expectRefusal(call, "Rejected", new RegExp(JSON.stringify(other.name).replace(/\./g, "\\.")));
      }
      expect(await rows()).toEqual(before);
    },
  );
});

describe("revisions", () => {
  test("a new page is at the sender's first revision, and a save based on it makes the next", async () => {
    const t = deployment();
    const alice = caller(t, "alice");
    await alice.command(api.workspaces.create, "create_workspace", payloads.createWorkspace());
    const created = await alice.command(api.pages.create, "create_page", payloads.createPage("甲"));
    const first = contract.initial_revision;
    expect(created.revision).toBe(first);
    const page = idOf(created);
    expect((await alice.query(api.pages.get, "get_page", payloads.getPage(page))).revision).toBe(first);
    const saved = await alice.command(api.documents.updateContent, "documents.save", payloads.save(page, first, "{}"));
    expect(saved.revision).toBe(first + 1);
    await expectRefusal(
      alice.command(api.documents.updateContent, "documents.save", payloads.save(page, first, "{}")),
      "Conflict",
    );
  });
});
