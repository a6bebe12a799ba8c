// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// commands go to its fd 3, answers come from its fd 4, each a JSON text ended by a NUL byte),
// so no WebSocket client is needed. Used by the status-page tests and the demo's screenshot.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const commandTimeoutMilliseconds = 30000;

// The TELLUR_CHROMIUM setting, else chromium (Debian's name) or chromium-browser on PATH.
export function findChromium() {
    if (process.env.TELLUR_CHROMIUM) return process.env.TELLUR_CHROMIUM;
    for (const folder of (process.env.PATH || '').split(path.delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = path.join(folder, name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not in this folder
            }
        }
    }
    throw new Error('Chromium not found: install the chromium package or set TELLUR_CHROMIUM to the program.');
}

class Browser {
    #child;
    #profile;
    #nextId = 1;
    #pending = new Map();
    #listeners = new Set();
    #exited;
    #stderrTail = '';

    constructor(child, profile) {
        this.#child = child;
        this.#profile = profile;
        let buffered = Buffer.alloc(0);
        child.stdio[4].on('data', (chunk) => {
            buffered = Buffer.concat([buffered, chunk]);
            let end;
            while ((end = buffered.indexOf(0)) >= 0) {
                const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
                buffered = buffered.subarray(end + 1);
                this.#receive(message);
            }
        });
        child.stderr.on('data', (chunk) => {
            this.#stderrTail = (this.#stderrTail + chunk.toString('utf8')).slice(-4000);
        });
        this.#exited = new Promise((resolve) => {
            child.on('exit', (code, signal) => {
                const why = new Error(`Chromium ended (${signal ?? code}) ${this.#stderrTail}`);
                for (const { reject } of this.#pending.values()) reject(why);
                this.#pending.clear();
                resolve();
            });
        });
        // Writes after an exit fail with EPIPE; the exit handler reports them.
        child.stdio[3].on('error', () => {});
    }

    #receive(message) {
        if (message.id !== undefined) {
            const waiting = this.#pending.get(message.id);
            if (!waiting) return;
            this.#pending.delete(message.id);
            clearTimeout(waiting.timer);
            if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
            else waiting.resolve(message.result);
            return;
        }
        for (const listener of this.#listeners) listener(message);
    }

    send(method, params = {}, sessionId = undefined) {
        const id = this.#nextId++;
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.#pending.delete(id);
                reject(new Error(`${method}: no answer from Chromium in ${commandTimeoutMilliseconds / 1000} s`));
            }, commandTimeoutMilliseconds);
            this.#pending.set(id, { resolve, reject, timer, method });
            const message = sessionId ? { id, method, params, sessionId } : { id, method, params };
            this.#child.stdio[3].write(`${JSON.stringify(message)}\0`);
        });
    }

    nextEvent(method, sessionId) {
        return new Promise((resolve) => {
            const listener = (message) => {
                if (message.method !== method || message.sessionId !== sessionId) return;
                this.#listeners.delete(listener);
                resolve(message.params);
            };
            this.#listeners.add(listener);
        });
    }

    async newPage() {
        const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
        const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
        const page = new Page(this, sessionId);
        await page.send('Page.enable');
        await page.send('Runtime.enable');
        return page;
    }

    async close() {
        if (this.#child.exitCode === null && this.#child.signalCode === null) {
            this.send('Browser.close').catch(() => {});
            const timer = setTimeout(() => this.#child.kill('SIGKILL'), 10000);
            await this.#exited;
            clearTimeout(timer);
        }
        rmSync(this.#profile, { recursive: true, force: true });
    }
}

class Page {
    #browser;
    #sessionId;

    constructor(browser, sessionId) {
        this.#browser = browser;
        this.#sessionId = sessionId;
    }

    send(method, params = {}) {
        return this.#browser.send(method, params, this.#sessionId);
    }

    async goto(url) {
        const loaded = this.#browser.nextEvent('Page.loadEventFired', this.#sessionId);
        const { errorText } = await this.send('Page.navigate', { url });
        if (errorText) throw new Error(`Cannot load ${url}: ${errorText}`);
        await loaded;
    }

    async evaluate(expression) {
        const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
            expression,
            returnByValue: true,
            awaitPromise: true,
        });
        if (exceptionDetails) {
            throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        }
        return result.value;
    }

    textOf(selector) {
        return this.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
    }

    // Waits until the element's text is `expected`; the page updates itself, so this never reloads.
    async waitForText(selector, expected, timeoutMilliseconds = 20000) {
        const deadline = Date.now() + timeoutMilliseconds;
        let seen;
        while (Date.now() < deadline) {
            seen = await this.textOf(selector);
            if (seen === expected) return;
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
        throw new Error(`${selector} shows ${JSON.stringify(seen)}, not ${JSON.stringify(expected)}`);
    }

    async screenshot(file) {
        const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
        mkdirSync(path.dirname(file), { recursive: true });
        writeFileSync(file, Buffer.from(data, 'base64'));
    }
}

// Starts a headless Chromium with a fresh profile inside `workFolder`; HOME and the XDG
// folders of the browser point there too, so it writes nothing outside.
export async function launchChromium(workFolder, { width = 900, height = 620 } = {}) {
    mkdirSync(workFolder, { recursive: true });
    const profile = mkdtempSync(path.join(workFolder, 'chromium-'));
    const args = [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        `--user-data-dir=${profile}`,
        `--window-size=${width},${height}`,
        '--remote-debugging-pipe',
    ];
    // Chromium refuses to run as root inside its sandbox.
    if (process.getuid?.() === 0) args.unshift('--no-sandbox');
    const env = {
        ...process.env,
        HOME: profile,
        XDG_CONFIG_HOME: path.join(profile, 'config'),
        XDG_CACHE_HOME: path.join(profile, 'cache'),
        XDG_DATA_HOME: path.join(profile, 'data'),
    };
    const child = spawn(findChromium(), args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env });
    const started = new Promise((resolve, reject) => {
        child.once('spawn', resolve);
        child.once('error', (error) => reject(new Error(`Cannot start Chromium: ${error.message}`)));
    });
    await started;
    const browser = new Browser(child, profile);
    try {
        await browser.send('Browser.getVersion');
    } catch (error) {
        await browser.close();
        throw error;
    }
    return browser;
}
