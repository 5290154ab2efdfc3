// The start page as the window shows it: the built-in asset table's own
// bytes, served on the built-in content origin to Debian's Chromium, with
// the login entry URL answered by routing (the machine has no network).
//
// Each case opens a fresh browser context and watches the page from inside
// through an init script: it reports when the page's script set its timer,
// every navigation the page starts (through the Navigation API, which sees
// each location.replace call, also one that a later call cancels), the
// status text changing, and the load event. Delays are measured on the
// browser's own clock, so the channel to the test adds nothing to them.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const DUMP_TOOL = required('MIRTELO_DUMP_ASSETS');
const LOGIN_ENTRY_URL = required('MIRTELO_LOGIN_ENTRY_URL');
const CHROMIUM = process.env.MIRTELO_CHROMIUM || '/usr/bin/chromium';

// The built-in content origin as the Windows shell serves it.
const CONTENT_ORIGIN = 'http://app.localhost';
const START_URL = `${CONTENT_ORIGIN}/`;

const OFFLINE_MESSAGE = 'Sem conexão. Verifique a internet.';
const TIMER_MS = 350;
// Generous bounds around the 350 ms timer: they tell "waited for the timer"
// from "did not wait" and "never fired", and nothing finer.
const TIMER_EARLIEST_MS = 300;
const TIMER_LATEST_MS = 2000;
// Long enough past the timer that a navigation it caused would have begun.
const QUIET_MS = 1500;

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set; run this test through ctest`);
    return value;
}

let chromium;
try {
    ({ chromium } = await import('playwright-core'));
} catch (error) {
    throw new Error(`playwright-core is not installed in tests/page (run scripts/install-deps.sh): ${error.message}`);
}

// What the built-in content origin answers for a request path, taken from
// AssetStore::resolve through the dump tool, once per distinct path.
class BuiltInContent {
    #dir;
    #answers = new Map();
    #runs = 0;

    constructor(dir) {
        this.#dir = dir;
    }

    answer(requestPath) {
        if (!this.#answers.has(requestPath)) this.#answers.set(requestPath, this.#dump(requestPath));
        return this.#answers.get(requestPath);
    }

    async #dump(requestPath) {
        const out = path.join(this.#dir, String(this.#runs++));
        await promisify(execFile)(DUMP_TOOL, [out, requestPath]);
        const [entry] = JSON.parse(await readFile(path.join(out, 'manifest.json'), 'utf8'));
        if (entry.key === null) return null;
        return { key: entry.key, mimeType: entry.mime_type, body: await readFile(path.join(out, entry.body)) };
    }
}

// Runs in every document before its own scripts. Listeners added here come
// before the page's, so the "online" report precedes the page's reaction.
function probe({ contentOrigin, loginEntryUrl, dispatchOnline }) {
    const report = (kind, data = {}) =>
        window.__startPageProbe({ kind, at: performance.timeOrigin + performance.now(), ...data });

    if (location.href === loginEntryUrl) {
        report('login-document', { timeOrigin: performance.timeOrigin, historyLength: history.length });
        return;
    }
    if (location.origin !== contentOrigin) return;

    // The moment the page's script asks for its timer is where the delay
    // starts; the end of parsing can come a good deal later on a busy
    // machine. The call itself is passed on untouched.
    const timersSet = [];
    const pageSetTimeout = window.setTimeout;
    window.setTimeout = function (handler, delay, ...rest) {
        timersSet.push({ at: performance.timeOrigin + performance.now(), delay });
        return pageSetTimeout.call(this, handler, delay, ...rest);
    };

    navigation.addEventListener('navigate', (event) =>
        report('navigate', { url: event.destination.url, type: event.navigationType }));
    window.addEventListener('online', () => report('online', { onLine: navigator.onLine }));
    document.addEventListener('DOMContentLoaded', () => {
        const status = document.getElementById('status');
        report('script-ran', {
            timerSetAt: timersSet[0]?.at ?? null,
            timerDelays: timersSet.map((timer) => timer.delay),
            status: status.textContent,
            onLine: navigator.onLine,
            historyLength: history.length,
            contentType: document.contentType,
            characterSet: document.characterSet,
        });
        new MutationObserver(() => report('status', { text: status.textContent }))
            .observe(status, { childList: true, characterData: true, subtree: true });
        if (dispatchOnline) window.dispatchEvent(new Event('online'));
    });
    window.addEventListener('load', () => {
        const timing = performance.getEntriesByType('navigation')[0];
        const logo = document.querySelector('img');
        report('load', {
            loadAt: performance.timeOrigin + timing.loadEventStart,
            logo: { src: logo.currentSrc, complete: logo.complete, width: logo.naturalWidth, height: logo.naturalHeight },
        });
    });
}

let browser;
let scratch;
let content;

before(async () => {
    scratch = await mkdtemp(path.join(os.tmpdir(), 'mirtelo-page-'));
    content = new BuiltInContent(scratch);
    // Fail early, with the tool's own message, when the table is damaged;
    // answering the page's two requests now also keeps the tool's start-up
    // out of the page's load.
    const [root, logo] = await Promise.all([content.answer('/'), content.answer('/logo.png')]);
    assert.equal(root?.key, '/index.html');
    assert.equal(logo?.key, '/logo.png');
    browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [
            '--headless',
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
        ],
    });
});

after(async () => {
    await browser?.close();
    if (scratch) await rm(scratch, { recursive: true, force: true });
});

// One fresh context and page with the routes and the probe in place.
// holdFirstLogin keeps the first login request unanswered until the page
// has started a second navigation (or two seconds have passed), so that
// the old document is still there when its timer fires.
async function openSession({ offline = false, dispatchOnline = false, holdFirstLogin = false } = {}) {
    const context = await browser.newContext();
    const session = {
        context,
        reports: [],
        served: [],
        loginRequests: 0,
        commits: [],
        unexpected: [],
        waiters: [],
        kind(kind) {
            return this.reports.filter((r) => r.kind === kind);
        },
        // Resolves with the first report that satisfies the predicate.
        until(predicate, what, timeout = 5000) {
            const found = this.reports.find(predicate);
            if (found) return Promise.resolve(found);
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(
                    `timed out waiting for ${what}; the page reported ${JSON.stringify(this.reports)}`)), timeout);
                this.waiters.push({ predicate, resolve: (r) => { clearTimeout(timer); resolve(r); } });
            });
        },
    };

    await context.exposeBinding('__startPageProbe', (_source, report) => {
        session.reports.push(report);
        const waiting = session.waiters;
        session.waiters = [];
        for (const waiter of waiting) {
            if (waiter.predicate(report)) waiter.resolve(report);
            else session.waiters.push(waiter);
        }
    });
    await context.addInitScript(probe, { contentOrigin: CONTENT_ORIGIN, loginEntryUrl: LOGIN_ENTRY_URL, dispatchOnline });

    // Later routes win: anything not answered below is refused.
    await context.route('**/*', (route) => {
        session.unexpected.push(route.request().url());
        return route.abort();
    });
    await context.route((url) => url.origin === CONTENT_ORIGIN, async (route) => {
        const requestPath = new URL(route.request().url()).pathname;
        const answer = await content.answer(requestPath);
        if (!answer) {
            session.unexpected.push(route.request().url());
            return route.fulfill({ status: 404 });
        }
        session.served.push({ requestPath, key: answer.key, mimeType: answer.mimeType });
        return route.fulfill({ status: 200, contentType: answer.mimeType, body: answer.body });
    });
    await context.route((url) => url.href === LOGIN_ENTRY_URL, async (route) => {
        session.loginRequests += 1;
        if (holdFirstLogin && session.loginRequests === 1) {
            await session.until((r) => r.kind === 'navigate' && session.kind('navigate').length >= 2,
                'a second navigation', 2000).catch(() => {});
        }
        // A request the page has abandoned in the meantime cannot be answered.
        await route.fulfill({
            status: 200,
            contentType: 'text/html; charset=utf-8',
            body: '<!doctype html><html><head><title>Entrar</title></head><body><p>login</p></body></html>',
        }).catch(() => {});
    });

    if (offline) await context.setOffline(true);
    const page = await context.newPage();
    session.page = page;
    page.on('framenavigated', (frame) => {
        if (frame === page.mainFrame()) session.commits.push(frame.url());
    });
    return session;
}

async function load(session) {
    await session.page.goto(START_URL, { waitUntil: 'commit' });
    const ran = await session.until((r) => r.kind === 'script-ran', 'the start page script');
    assert.notEqual(ran.timerSetAt, null, 'the start page set no timer');
    return ran;
}

function assertWindow(delay, what) {
    assert.ok(delay >= TIMER_EARLIEST_MS && delay < TIMER_LATEST_MS,
        `${what} after ${delay.toFixed(1)} ms; expected about ${TIMER_MS} ms`);
}

function assertNothingUnexpected(session) {
    assert.deepEqual(session.unexpected, [], 'requests outside the start page and the login entry URL');
}

async function sleepUntil(epochMs) {
    const wait = epochMs - (performance.timeOrigin + performance.now());
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
}

function log(figures) {
    console.log(`    figures: ${JSON.stringify(figures)}`);
}

// Below ctest's limit, so that a hang names the case it hung in.
describe('start page', { timeout: 150000 }, () => {
    test('online: replaces itself with the login entry URL about 350 ms after its script ran', async () => {
        const session = await openSession();
        try {
            const ran = await load(session);
            assert.equal(ran.onLine, true);
            assert.equal(ran.status, 'Mirtelo');
            const leave = await session.until((r) => r.kind === 'navigate', 'the navigation to the login page');
            const arrived = await session.until((r) => r.kind === 'login-document', 'the login page');
            const loaded = session.kind('load')[0];

            assert.equal(leave.url, LOGIN_ENTRY_URL);
            assert.equal(leave.type, 'replace');
            const delay = leave.at - ran.timerSetAt;
            assertWindow(delay, 'navigated');
            log({
                afterTimerSetMs: +delay.toFixed(1),
                afterLoadEventMs: loaded ? +(leave.at - loaded.loadAt).toFixed(1) : null,
                loginDocumentStartAfterTimerSetMs: +(arrived.timeOrigin - ran.timerSetAt).toFixed(1),
            });

            // Replaced, not pushed: the history is as long as before and
            // going back does not reach the start page again.
            assert.equal(arrived.historyLength, ran.historyLength);
            assert.equal(session.page.url(), LOGIN_ENTRY_URL);
            await sleepUntil(ran.timerSetAt + QUIET_MS);
            assert.equal(session.kind('navigate').length, 1);
            assert.deepEqual(session.commits, [START_URL, LOGIN_ENTRY_URL]);
            const servedBefore = session.served.length;
            await session.page.goBack({ waitUntil: 'commit' }).catch(() => null);
            assert.notEqual(session.page.url(), START_URL);
            assert.equal(session.served.length, servedBefore, 'going back loaded the start page again');
            assertNothingUnexpected(session);
        } finally {
            await session.context.close();
        }
    });

    test('offline at start: shows the offline message, stays, and leaves at once when the connection returns', async () => {
        const session = await openSession({ offline: true });
        try {
            const ran = await load(session);
            assert.equal(ran.onLine, false);
            assert.equal(ran.status, 'Mirtelo');
            const shown = await session.until((r) => r.kind === 'status', 'the offline message');
            assert.equal(shown.text, OFFLINE_MESSAGE);
            assertWindow(shown.at - ran.timerSetAt, 'offline message shown');

            // Waiting means waiting for the "online" event: no timed retry
            // touches the message again and nothing navigates.
            await sleepUntil(ran.timerSetAt + QUIET_MS);
            assert.equal(await session.page.textContent('#status'), OFFLINE_MESSAGE);
            assert.equal(session.kind('status').length, 1, 'the offline message was written again');
            assert.deepEqual(session.kind('navigate'), []);
            assert.equal(session.loginRequests, 0);
            assert.equal(session.page.url(), START_URL);

            await session.context.setOffline(false);
            const online = await session.until((r) => r.kind === 'online', 'the online event');
            assert.equal(online.onLine, true);
            const leave = await session.until((r) => r.kind === 'navigate', 'the navigation to the login page');
            const arrived = await session.until((r) => r.kind === 'login-document', 'the login page');
            assert.equal(leave.url, LOGIN_ENTRY_URL);
            assert.equal(leave.type, 'replace');
            // At once: no second wait for a timer.
            const delay = leave.at - online.at;
            assert.ok(delay < TIMER_EARLIEST_MS, `navigated ${delay.toFixed(1)} ms after the online event`);
            log({ offlineMessageAfterTimerSetMs: +(shown.at - ran.timerSetAt).toFixed(1), navigateAfterOnlineMs: +delay.toFixed(1) });

            assert.equal(arrived.historyLength, ran.historyLength);
            assert.equal(session.page.url(), LOGIN_ENTRY_URL);
            assert.equal(session.kind('navigate').length, 1);
            assertNothingUnexpected(session);
        } finally {
            await session.context.close();
        }
    });

    test('an online event before the timer navigates at once; the timer\'s later call changes nothing', async () => {
        const session = await openSession({ dispatchOnline: true, holdFirstLogin: true });
        try {
            const ran = await load(session);
            const online = await session.until((r) => r.kind === 'online', 'the online event');
            const arrived = await session.until((r) => r.kind === 'login-document', 'the login page');
            await sleepUntil(ran.timerSetAt + QUIET_MS);

            const [first, second, ...rest] = session.kind('navigate');
            assert.ok(first, 'the online event started no navigation');
            assert.equal(first.url, LOGIN_ENTRY_URL);
            assert.equal(first.type, 'replace');
            assert.ok(first.at - online.at < TIMER_EARLIEST_MS, 'the online event did not navigate at once');
            assert.ok(first.at - ran.timerSetAt < TIMER_EARLIEST_MS, 'the navigation waited for the timer');
            // The first navigation was held open, so the timer found the
            // page still there and called go again.
            assert.ok(second, 'the timer never called go on the page');
            assert.equal(second.url, LOGIN_ENTRY_URL);
            assert.equal(second.type, 'replace');
            assertWindow(second.at - ran.timerSetAt, 'timer call');
            assert.deepEqual(rest, []);
            log({
                onlineNavigateAfterTimerSetMs: +(first.at - ran.timerSetAt).toFixed(1),
                timerCallAfterTimerSetMs: +(second.at - ran.timerSetAt).toFixed(1),
                loginRequests: session.loginRequests,
            });

            // Same end as a single call: one page, replaced in place.
            assert.deepEqual(session.commits, [START_URL, LOGIN_ENTRY_URL]);
            assert.equal(session.kind('login-document').length, 1);
            assert.equal(arrived.historyLength, ran.historyLength);
            assert.equal(session.page.url(), LOGIN_ENTRY_URL);
            assertNothingUnexpected(session);
        } finally {
            await session.context.close();
        }
    });

    test('is served as the built-in page and logo: "./logo.png" is the 512 × 512 PNG', async () => {
        // Offline, so that the page stays put while it is looked at.
        const session = await openSession({ offline: true });
        try {
            const ran = await load(session);
            assert.equal(ran.contentType, 'text/html');
            assert.equal(ran.characterSet, 'UTF-8');
            const loaded = await session.until((r) => r.kind === 'load', 'the load event');
            assert.deepEqual(loaded.logo, { src: `${CONTENT_ORIGIN}/logo.png`, complete: true, width: 512, height: 512 });
            assert.deepEqual(session.served, [
                { requestPath: '/', key: '/index.html', mimeType: 'text/html; charset=utf-8' },
                { requestPath: '/logo.png', key: '/logo.png', mimeType: 'image/png' },
            ]);
            assert.equal(await session.page.title(), 'Mirtelo');
            assertNothingUnexpected(session);
        } finally {
            await session.context.close();
        }
    });

    // Emulated offline state does not survive a reload cleanly in the
    // browser (an "online" event can reach the old page mid-way), so the
    // start page is loaded again online, after it has already left once.
    test('loading the start page again starts the sequence over with a fresh timer', async () => {
        const session = await openSession();
        try {
            await load(session);
            await session.until((r) => r.kind === 'login-document', 'the first login page');
            await session.page.goto(START_URL, { waitUntil: 'commit' });
            const again = await session.until((r) => session.kind('script-ran').indexOf(r) === 1,
                'the start page script, second load');
            assert.equal(again.status, 'Mirtelo');
            const leave = await session.until((r) => r.kind === 'navigate' && r.at > again.timerSetAt,
                'the second navigation to the login page');
            assert.equal(leave.url, LOGIN_ENTRY_URL);
            assertWindow(leave.at - again.timerSetAt, 'navigated after the second load');
            await session.until((r) => r.kind === 'login-document' && r.at > leave.at, 'the second login page');
            assert.equal(session.kind('navigate').length, 2);
            assert.deepEqual(session.commits, [START_URL, LOGIN_ENTRY_URL, START_URL, LOGIN_ENTRY_URL]);
            assertNothingUnexpected(session);
        } finally {
            await session.context.close();
        }
    });
});
