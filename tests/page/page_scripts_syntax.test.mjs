// Every page script in src/shell/scripts/ parses as a classic script once
// its @WORDS@ are filled the way the shells fill them, and names no word
// the shells do not fill. Nothing is run: the browser tests beside this one
// run the scripts themselves.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import vm from "node:vm";

const dir = process.env.MIRTELO_PAGE_SCRIPTS_DIR;

// What each word stands for where the shells fill it in: a channel key in
// hex, a byte limit, a handler (a name in quotes, or a listener number), the
// global slots, a page token, an event as ASCII-only JSON, the world's name
// (only in a comment).
const WORDS = {
  "@KEY@": "00112233445566778899aabbccddeeff",
  "@LIMIT@": "1048576",
  "@HANDLER@": "7",
  "@PAGE_SLOT@": "__mirteloPage",
  "@RELAY_SLOT@": "__mirteloRelay",
  "@TOKEN@": "3",
  "@EVENT@": '{"event":"mirtelo://sample","payload":{"text":"\\u00e9"}}',
  "@WORLD@": "mirtelo",
};

const files = readdirSync(dir).filter((name) => name.endsWith(".js")).sort();

test("the page scripts are there", () => {
  assert.ok(dir, "MIRTELO_PAGE_SCRIPTS_DIR names the scripts' folder");
  for (const name of ["page_calls.js", "page_call_relay.js", "web_message_relay.js", "web_message_page_token.js"])
    assert.ok(files.includes(name), `${name} is missing: found only ${files.join(", ")}`);
});

for (const name of files) {
  test(`${name} parses once filled`, () => {
    let text = readFileSync(join(dir, name), "utf8");
    const unknown = [...text.matchAll(/@[A-Z_]+@/g)].map((m) => m[0]).filter((word) => !(word in WORDS));
    assert.deepEqual(unknown, [], `${name} names words no shell fills`);
    for (const [word, value] of Object.entries(WORDS)) text = text.replaceAll(word, value);
    assert.doesNotThrow(() => new vm.Script(text, { filename: name }));
  });
}
