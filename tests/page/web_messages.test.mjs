// The Windows shell's page-call scripts in Chromium, the engine WebView2 is
// built on: the page's side and the relay exactly as the shell adds them to
// every document, and the page-token script it runs after a commit. The
// engine's web-message object (`chrome.webview`) is the one piece stood in
// for: it hands what the relay posts to this test, which answers as the
// shell does ({kind, page, call, reply}), and delivers those answers as the
// engine's message events.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const DUMP_TOOL = process.env.MIRTELO_DUMP_PAGE_SCRIPTS;
const CHROMIUM = process.env.MIRTELO_CHROMIUM || '/usr/bin/chromium';
if (!DUMP_TOOL) throw new Error('MIRTELO_DUMP_PAGE_SCRIPTS is not set; run this test through ctest');

const { chromium } = await import('playwright-core');

const KEY = '0123456789abcdef'.repeat(2);
const START_URL = 'http://app.localhost/';
const FRAME_REFUSAL = 'page call refused: only the page shown in the window may call';

let browser;
let scripts;

before(async () => {
    const { stdout } = await promisify(execFile)(DUMP_TOOL, [KEY, '3']);
    scripts = JSON.parse(stdout);
    browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
});

after(async () => {
    await browser?.close();
});

// The engine's web-message object, as WebView2 gives it to every document.
function standInWebview() {
    const listeners = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = {
        postMessage(data) {
            window.__toShell(JSON.stringify(data));
        },
        addEventListener(type, listener) {
            if (type === 'message') listeners.push(listener);
        },
    };
    window.__fromShell = (data) => {
        for (const listener of listeners) listener({ data });
    };
}

// A document of the built-in origin with the shell's scripts in place. The
// shell has not given it its token yet; `commit(token)` does.
async function openDocument(body = '') {
    const context = await browser.newContext();
    const doc = {
        received: [],
        waiters: [],
        // The next envelope the relay posts.
        next(timeout = 5000) {
            if (this.received.length > this.taken) return Promise.resolve(this.received[this.taken++]);
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error('the relay posted nothing')), timeout);
                this.waiters.push((envelope) => { clearTimeout(timer); this.taken++; resolve(envelope); });
            });
        },
        taken: 0,
    };
    await context.exposeBinding('__toShell', (_source, json) => {
        doc.received.push(JSON.parse(json));
        const waiter = doc.waiters.shift();
        if (waiter) waiter(doc.received[doc.received.length - 1]);
    });
    await context.addInitScript(standInWebview);
    for (const script of scripts.document) await context.addInitScript({ content: script });
    await context.route('http://app.localhost/**', (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: `<!doctype html><title>t</title>${body}` }));
    doc.context = context;
    doc.page = await context.newPage();
    await doc.page.goto(START_URL);
    doc.commit = (token) => doc.page.evaluate((script) => (0, eval)(script), scripts.tokens[String(token)]);
    doc.deliver = (data) => doc.page.evaluate((d) => window.__fromShell(d), data);
    // The shell's answer to one envelope: its reply text, for the relay's
    // call and labelled with the caller's token.
    doc.reply = (envelope, reply) =>
        doc.deliver({ kind: 'reply', page: envelope.page, call: envelope.call, reply: JSON.stringify(reply) });
    return doc;
}

// Starts a call in the page; its outcome is kept in the page and read with
// outcome(n), so a call that never settles can be seen as such.
async function invoke(doc, module, operation, args) {
    return doc.page.evaluate(([module, operation, args]) => {
        const outcomes = (window.__outcomes = window.__outcomes || []);
        const n = outcomes.push('pending') - 1;
        window.__MIRTELO_INTERNALS__.invoke(module, operation, args).then(
            (value) => { outcomes[n] = { value }; },
            (error) => { outcomes[n] = { error: error.message }; });
        return n;
    }, [module, operation, args]);
}
const outcome = (doc, n) => doc.page.evaluate((n) => new Promise((resolve) => setTimeout(() => resolve(window.__outcomes[n]), 50)), n);

describe('Windows page-call relay in Chromium', () => {
    test('a call reaches the shell with the token, the relay number and the key last, and settles with the reply', async () => {
        const doc = await openDocument();
        await doc.commit(1);
        const n = await invoke(doc, 'app', 'version', { a: 1 });
        const envelope = await doc.next();
        assert.deepEqual(Object.keys(envelope), ['page', 'call', 'message']);
        assert.equal(envelope.page, 1);
        assert.equal(envelope.message.slice(-(`"key":"${KEY}"}`).length), `"key":"${KEY}"}`);
        const call = JSON.parse(envelope.message);
        assert.deepEqual(call, { id: 1, operation: 'version', args: { a: 1 }, module: 'app', key: KEY });
        await doc.reply(envelope, { id: 1, ok: true, result: '0.1.4' });
        assert.deepEqual(await outcome(doc, n), { value: '0.1.4' });
        await doc.context.close();
    });

    test('a refusal rejects the call with the shell\'s words, also when the shell could not read its id', async () => {
        const doc = await openDocument();
        await doc.commit(1);
        const cases = [
            { id: 1, ok: false, error: 'app.version not allowed' },
            { id: null, ok: false, error: 'page call refused: message is not JSON' },
        ];
        for (const reply of cases) {
            const n = await invoke(doc, 'app', 'version');
            await doc.reply(await doc.next(), reply);
            assert.deepEqual(await outcome(doc, n), { error: reply.error });
        }
        await doc.context.close();
    });

    test('calls made before the shell has seen the document commit wait for its token', async () => {
        const doc = await openDocument(
            '<script>window.__early = window.__MIRTELO_INTERNALS__.invoke("app", "version").then((v) => v);</script>');
        await doc.page.waitForTimeout(200);
        assert.equal(doc.received.length, 0);
        await doc.commit(2);
        const envelope = await doc.next();
        assert.equal(envelope.page, 2);
        await doc.reply(envelope, { id: 1, ok: true, result: 'late' });
        assert.equal(await doc.page.evaluate(() => window.__early), 'late');
        await doc.context.close();
    });

    test('a reply for another document or for no call of this one settles nothing', async () => {
        const doc = await openDocument();
        await doc.commit(2);
        const n = await invoke(doc, 'app', 'version');
        const envelope = await doc.next();
        const strays = [
            { ...envelope, page: 1 },
            { ...envelope, call: envelope.call + 1 },
            { ...envelope, call: null },
        ];
        for (const stray of strays) await doc.reply(stray, { id: 1, ok: true, result: 'stray' });
        assert.equal(await outcome(doc, n), 'pending');
        await doc.reply(envelope, { id: 1, ok: true, result: 'right' });
        assert.deepEqual(await outcome(doc, n), { value: 'right' });
        // Answered once: the same reply again finds nothing to settle.
        const m = await invoke(doc, 'app', 'version');
        await doc.reply(envelope, { id: 2, ok: true, result: 'again' });
        assert.equal(await outcome(doc, m), 'pending');
        await doc.context.close();
    });

    test('a call above the limit is refused in the page and never posted', async () => {
        const doc = await openDocument();
        await doc.commit(1);
        const n = await invoke(doc, 'app', 'version', { pad: 'x'.repeat(1024 * 1024) });
        assert.deepEqual(await outcome(doc, n), { error: 'page call refused: message is larger than 1 MiB' });
        assert.equal(doc.received.length, 0);
        await doc.context.close();
    });

    test('the page may call by window message, but the key it names is not the one sent', async () => {
        const doc = await openDocument();
        await doc.commit(1);
        await doc.page.evaluate(() => window.postMessage(
            { __mirtelo: 'call', id: 9, module: 'app', operation: 'version', key: 'forged', extra: 1 }, '*'));
        const envelope = await doc.next();
        assert.deepEqual(JSON.parse(envelope.message), { id: 9, operation: 'version', module: 'app', key: KEY });
        await doc.context.close();
    });

    test('a frame has no channel, and a call it posts to the page is answered with a refusal', async () => {
        const doc = await openDocument('<iframe srcdoc="<p>frame</p>"></iframe>');
        await doc.commit(1);
        const frame = doc.page.frames()[1];
        assert.equal(await frame.evaluate(() => '__MIRTELO_INTERNALS__' in window), false);
        const answer = await frame.evaluate(() => new Promise((resolve) => {
            window.addEventListener('message', (event) => resolve(event.data));
            window.parent.postMessage({ __mirtelo: 'call', id: 3, module: 'app', operation: 'version' }, '*');
        }));
        assert.deepEqual(answer, { __mirtelo: 'reply', id: 3, ok: false, error: FRAME_REFUSAL });
        await doc.page.waitForTimeout(100);
        assert.equal(doc.received.length, 0);
        await doc.context.close();
    });

    test('an event reaches the page\'s listener only under the document\'s own token', async () => {
        const doc = await openDocument();
        await doc.commit(1);
        await doc.page.evaluate(() => {
            window.__events = [];
            window.__handler = window.__MIRTELO_INTERNALS__.registerCallback((event) => window.__events.push(event));
        });
        const handler = await doc.page.evaluate(() => window.__handler);
        await doc.deliver({ kind: 'event', page: 2, handler, event: { n: 0 } });
        await doc.deliver({ kind: 'event', page: 1, handler, event: { n: 1 } });
        await doc.page.waitForFunction(() => window.__events.length > 0);
        await doc.page.waitForTimeout(50);
        assert.deepEqual(await doc.page.evaluate(() => window.__events), [{ n: 1 }]);
        await doc.context.close();
    });
});
