// Checks Kubernetes manifests against the Kubernetes API's schemas, offline (no cluster, no
// kubectl): each document's kind is looked up in kubernetes-models, whose validate() checks the
// types, formats and required fields, and every field is looked up in the API's types as the
// package declares them (its .d.ts files), since validate() lets fields that the API does not
// have through. Prints one line per document, "FILE: KIND NAME: ok", or one per fault,
// "FILE: KIND NAME: data/PATH ...", and exits 1 on any fault.
//
//   node check.mjs FILE.yaml...

import { readFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const modules = join(dirname(fileURLToPath(import.meta.url)), "node_modules");

// The declared fields of the interface `name` in the declaration file `file`: a map from each
// field to the interface its value has (file and name), or null for a value of no fields
// (a number, a string, a map of names, an int-or-string). Null when `name` is no interface.
const interfaces = new Map();
function fieldsOf(file, name) {
  const key = `${file}#${name}`;
  if (!interfaces.has(key)) interfaces.set(key, readInterface(file, name));
  return interfaces.get(key);
}

function readInterface(file, name) {
  const text = readFileSync(file, "utf8");
  const imported = new Map();
  for (const [, names, from] of text.matchAll(/^import \{ ([^}]+) \} from "([^"]+)";/gm)) {
    const path = from.startsWith(".")
      ? resolve(dirname(file), from.replace(/\.js$/, ".d.ts"))
      : join(modules, `${from}.d.ts`);
    for (const one of names.split(",")) imported.set(one.trim(), path);
  }
  let local = name;
  for (const [, pairs] of text.matchAll(/^export type \{ ([^}]+) \}/gm)) {
    for (const pair of pairs.split(",")) {
      const [own, alias] = pair.trim().split(/\s+as\s+/);
      if (alias === name) local = own;
    }
  }
  const block = text.match(new RegExp(`^export interface ${local}\\b[^{]*\\{\\n([\\s\\S]*?)^\\}`, "m"));
  if (!block) return null;
  const fields = new Map();
  for (const [, field, type] of block[1].matchAll(/^ {4}"([^"]+)"\??: (.+)$/gm)) {
    const ref = type.match(/^(Array<)?(I\w+)[>;]/);
    fields.set(field, ref ? { array: Boolean(ref[1]), name: ref[2], file: imported.get(ref[2]) ?? file } : null);
  }
  return fields;
}

// Every field of `value` (and of the values below it) that the interface does not declare.
function unknownFields(value, file, name, path, faults) {
  const fields = value && typeof value === "object" ? fieldsOf(file, name) : null;
  if (!fields) return;
  for (const [field, child] of Object.entries(value)) {
    if (!fields.has(field)) {
      faults.push(`${path}/${field} is not a field of ${name.replace(/^I(IoK8s\w*V\d\w*?)?(?=[A-Z])/, "")}`);
      continue;
    }
    const type = fields.get(field);
    if (!type) continue;
    if (type.array) {
      (Array.isArray(child) ? child : []).forEach((item, i) =>
        unknownFields(item, type.file, type.name, `${path}/${field}/${i}`, faults));
    } else {
      unknownFields(child, type.file, type.name, `${path}/${field}`, faults);
    }
  }
}

async function faultsOf(doc) {
  const { apiVersion, kind } = doc ?? {};
  const declarations = join(modules, "kubernetes-models", String(apiVersion), `${kind}.d.ts`);
  if (typeof apiVersion !== "string" || typeof kind !== "string" || !existsSync(declarations)) {
    return [`no kind ${kind} in ${apiVersion} of the Kubernetes API`];
  }
  const faults = [];
  const model = (await import(`kubernetes-models/${apiVersion}/${kind}`))[kind];
  try {
    new model(doc).validate();
  } catch (error) {
    faults.push(...error.message.split(", "));
  }
  unknownFields(doc, declarations, `I${kind}`, "data", faults);
  return faults;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (document.errors.length > 0) {
      console.log(`${file}: not YAML: ${document.errors[0].message}`);
      failed = true;
      continue;
    }
    const doc = document.toJS();
    if (doc === null) continue;
    const label = `${file}: ${doc.kind} ${doc.metadata?.name ?? "(no name)"}`;
    const faults = await faultsOf(doc);
    for (const fault of faults) console.log(`${label}: ${fault}`);
    if (faults.length === 0) console.log(`${label}: ok`);
    failed ||= faults.length > 0;
  }
}
process.exit(failed ? 1 : 0);
