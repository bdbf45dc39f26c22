// Writes the calls the pages make with objects, built by the same builders
// the pages use (samplePayloads() of src/bridgeMethods.ts), as the JSON
// list [{method, args}] to the file named by the first argument. The
// program's tests replay them through its real handlers.
import { writeFile } from "node:fs/promises";
import { importTs } from "./ts_module.mjs";

const out = process.argv[2];
if (!out) throw new Error("usage: dump_payloads.mjs OUT.json");
const { samplePayloads, checkCall } = await importTs("../src/bridgeMethods.ts");
const calls = samplePayloads();
for (const c of calls) {
  const why = checkCall(c.method, c.args);
  if (why) throw new Error("a sample does not fit the table: " + why);
}
await writeFile(out, JSON.stringify(calls, null, 1));
console.log(`${calls.length} page calls written to ${out}`);
