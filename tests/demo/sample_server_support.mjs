// Helpers for the sample-server tests: a build folder made from demo/sample-server, the server
// and players as real child processes, and their console lines.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const sampleServer = path.join(repository, 'demo', 'sample-server');
const waitMilliseconds = 15000;

// A fresh folder per test, kept when the test fails so that its files can be looked at.
export async function inTemporaryFolder(t, body) {
    const parent = process.env.TELLUR_TEST_TMP || os.tmpdir();
    mkdirSync(parent, { recursive: true });
    const folder = mkdtempSync(path.join(parent, 'sample-server-'));
    const children = [];
    try {
        await body(folder, children);
        rmSync(folder, { recursive: true, force: true });
    } catch (error) {
        t.diagnostic(`kept ${folder}`);
        throw error;
    } finally {
        for (const child of children) child.stop();
    }
}

// The sample server laid out as the launcher installs it: versions/<version>/services/...
export function makeBuild(root, version) {
    const folder = path.join(root, 'versions', version);
    cpSync(sampleServer, folder, { recursive: true });
    writeFileSync(path.join(folder, 'version.json'), JSON.stringify({ version }));
    return folder;
}

// The update marker, written the way the launcher writes it: whole, by a rename.
export function writeFlag(file, version) {
    writeFileSync(`${file}.tmp`, version);
    renameSync(`${file}.tmp`, file);
}

class Child {
    constructor(program, args, options) {
        this.lines = [];
        this.output = '';
        this.process = spawn(program, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
        this.waiters = new Set();
        const take = (chunk) => {
            this.output += chunk;
            const lines = this.output.split('\n');
            this.output = lines.pop();
            for (const line of lines) this.lines.push(line);
            for (const waiter of this.waiters) waiter();
        };
        this.process.stdout.setEncoding('utf8').on('data', take);
        this.process.stderr.setEncoding('utf8').on('data', take);
        this.exit = new Promise((resolve) => {
            this.process.on('exit', (code, signal) => {
                take('\n');
                resolve(code ?? 128 + os.constants.signals[signal]);
            });
        });
    }

    // The first line (after `from`) that matches, waiting for it to come.
    waitForLine(pattern, from = 0) {
        return new Promise((resolve, reject) => {
            let timer;
            const look = () => {
                const found = this.lines.slice(from).find((line) => pattern.test(line));
                if (found === undefined) return;
                this.waiters.delete(look);
                clearTimeout(timer);
                resolve(found);
            };
            timer = setTimeout(() => {
                this.waiters.delete(look);
                reject(new Error(`no line matching ${pattern} in:\n${this.lines.join('\n')}`));
            }, waitMilliseconds);
            this.waiters.add(look);
            look();
        });
    }

    count(pattern) {
        return this.lines.filter((line) => pattern.test(line)).length;
    }

    async exitCode() {
        let timer;
        const timeout = new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`still running:\n${this.lines.join('\n')}`)), waitMilliseconds);
        });
        try {
            return await Promise.race([this.exit, timeout]);
        } finally {
            clearTimeout(timer);
        }
    }

    running() {
        return this.process.exitCode === null && this.process.signalCode === null;
    }

    signal(name) {
        this.process.kill(name);
    }

    stop() {
        if (this.running()) this.process.kill('SIGKILL');
    }
}

// Starts the server of `build` the way the launcher does (working folder = the build) and
// waits until it prints where players join.
export async function startServer(children, build, { args = ['--gui', '--no-browser'], env = {} } = {}) {
    const server = new Child(process.execPath, [path.join('services', 'hosting', 'main.mjs'), ...args], {
        cwd: build,
        env: { ...process.env, DISPLAY: '', WAYLAND_DISPLAY: '', ...env },
    });
    children.push(server);
    const line = await Promise.race([
        server.waitForLine(/Players join at http:\/\/127\.0\.0\.1:[0-9]+\/events/),
        server.exit.then((code) => {
            throw new Error(`server ended with ${code}:\n${server.lines.join('\n')}`);
        }),
    ]);
    server.port = Number(/127\.0\.0\.1:([0-9]+)\//.exec(line)[1]);
    return server;
}

export async function startPlayer(children, build, args) {
    const player = new Child(process.execPath, [path.join(build, 'services', 'hosting', 'player.mjs'), ...args], {
        env: { ...process.env, TELLUR_STATE: '' },
    });
    children.push(player);
    return player;
}

// A player that has joined: the server has counted it.
export async function joinPlayer(children, build, server, name) {
    const from = server.lines.length;
    const player = await startPlayer(children, build, ['--port', String(server.port), '--name', name]);
    await server.waitForLine(new RegExp(`Player ${name} joined`), from);
    return player;
}

export function request(port, method, route, headers = {}) {
    return new Promise((resolve, reject) => {
        const sent = http.request({ host: '127.0.0.1', port, method, path: route, headers }, (response) => {
            let body = '';
            response.setEncoding('utf8').on('data', (chunk) => (body += chunk));
            response.on('end', () => resolve({ status: response.statusCode, body }));
        });
        sent.on('error', reject);
        sent.end();
    });
}

export async function status(port) {
    return JSON.parse((await request(port, 'GET', '/status')).body);
}

// The status page's own event stream, read the way the page reads it.
export function watchStatus(port) {
    const events = [];
    const waiters = new Set();
    let opened;
    const ready = new Promise((resolve, reject) => {
        opened = http.get({ host: '127.0.0.1', port, path: '/status/events' }, (response) => {
            let buffered = '';
            response.setEncoding('utf8').on('data', (chunk) => {
                buffered += chunk;
                let end;
                while ((end = buffered.indexOf('\n\n')) >= 0) {
                    const data = /^data: (.*)$/m.exec(buffered.slice(0, end))?.[1];
                    buffered = buffered.slice(end + 2);
                    if (data) events.push(JSON.parse(data));
                    for (const waiter of waiters) waiter();
                }
                resolve();
            });
        });
        opened.on('error', reject);
    });
    return {
        events,
        ready,
        close: () => opened.destroy(),
        // Waits until the latest status passes `test`.
        waitFor(test) {
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`no such status in ${JSON.stringify(events)}`)), waitMilliseconds);
                const look = () => {
                    if (events.length === 0 || !test(events.at(-1))) return;
                    waiters.delete(look);
                    clearTimeout(timer);
                    resolve();
                };
                waiters.add(look);
                look();
            });
        },
    };
}

export const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));
