// The sample Tellur Server shipped in the demo's builds: a small real hosted server. A player is
// an open connection to /events; with --gui a status page at / shows the players live. Once
// the launcher has prepared an update (the TELLUR_UPDATE_FLAG file exists) the server asks for
// a restart, but only when no player is connected: 76 when the session was started, else 75.
// Node's standard library only; it listens on 127.0.0.1 and nowhere else.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { statusPage } from './status_page.mjs';
import { defaultStateFolder, portFileName } from './state_folder.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const gui = args.includes('--gui');
const noBrowser = args.includes('--no-browser');
const restartExitCode = { sessionStarted: 76, sessionNotStarted: 75 };
const flagPollMilliseconds = 200;

const version = readVersion();
const say = (text) => console.log(`[Sample server ${version}] ${text}`);
const startedAt = process.hrtime.bigint();
const updateFlag = process.env.TELLUR_UPDATE_FLAG || '';
const stateFolder = process.env.TELLUR_STATE || defaultStateFolder();

let sessionStarted = args.includes('--start');
let nextPlayerNumber = 1;
const players = new Map(); // response -> name
const watchers = new Set(); // status-page connections; not players
let pendingUpdate = null;
let announcedWait = null;
let ending = false;

function readVersion() {
    try {
        return JSON.parse(readFileSync(path.join(here, '..', '..', 'version.json'), 'utf8')).version;
    } catch {
        return 'development';
    }
}

function status() {
    return {
        version,
        uptimeSeconds: Number((process.hrtime.bigint() - startedAt) / 1000000n) / 1000,
        players: players.size,
        playerNames: [...players.values()],
        updateWaiting: pendingUpdate,
        sessionStarted,
    };
}

function playersText(count) {
    return count === 1 ? '1 player' : `${count} players`;
}

function send(response, event, data) {
    response.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

function broadcast() {
    const now = status();
    for (const response of [...players.keys(), ...watchers]) send(response, 'status', now);
}

function openStream(response) {
    response.writeHead(200, {
        'Content-Type': 'text/event-stream; charset=utf-8',
        'Cache-Control': 'no-cache',
        Connection: 'keep-alive',
    });
    // A page that lost the server (it restarts into an update) reconnects quickly.
    response.write('retry: 500\n\n');
}

function playerName(requested) {
    const cleaned = (requested || '').replace(/[^A-Za-z0-9 _.-]/g, '').trim().slice(0, 32);
    return cleaned || `player-${nextPlayerNumber++}`;
}

function join(request, response, requestedName) {
    const name = playerName(requestedName);
    openStream(response);
    players.set(response, name);
    send(response, 'welcome', { name, version });
    say(`Player ${name} joined (${playersText(players.size)} connected).`);
    broadcast();
    request.on('close', () => {
        players.delete(response);
        if (ending) return;
        say(`Player ${name} left (${playersText(players.size)} connected).`);
        broadcast();
        checkUpdateFlag();
    });
}

function watch(request, response) {
    openStream(response);
    watchers.add(response);
    send(response, 'status', status());
    request.on('close', () => watchers.delete(response));
}

function startSession() {
    if (sessionStarted) return;
    sessionStarted = true;
    say('Session started.');
    broadcast();
}

// Any web page in the user's browser can reach 127.0.0.1: a page under another name (DNS
// rebinding) is refused by its Host, and another page's POST by its Origin.
function ownHost(host) {
    const name = (host || '').toLowerCase();
    return name === `127.0.0.1:${port}` || name === `localhost:${port}`;
}

function refused(request) {
    if (!ownHost(request.headers.host)) return true;
    const origin = request.headers.origin;
    return request.method === 'POST' && origin !== undefined && origin.toLowerCase() !== `http://${request.headers.host.toLowerCase()}`;
}

function handle(request, response) {
    if (refused(request)) {
        response.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
        return response.end('Forbidden\n');
    }
    const url = new URL(request.url, 'http://127.0.0.1');
    const route = `${request.method} ${url.pathname}`;
    if (route === 'GET /events') return join(request, response, url.searchParams.get('name'));
    if (route === 'GET /status') {
        response.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache' });
        return response.end(JSON.stringify(status()));
    }
    if (route === 'GET /status/events') return watch(request, response);
    if (route === 'POST /start') {
        startSession();
        response.writeHead(204);
        return response.end();
    }
    if (route === 'GET /' && gui) {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
        return response.end(statusPage);
    }
    response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end('Not found\n');
}

function readFlag() {
    if (!updateFlag) return null;
    try {
        return readFileSync(updateFlag, 'utf8');
    } catch {
        return null;
    }
}

function checkUpdateFlag() {
    if (ending) return;
    const flag = readFlag();
    if (flag !== pendingUpdate) {
        pendingUpdate = flag;
        broadcast();
    }
    if (flag === null) {
        announcedWait = null;
        return;
    }
    if (players.size === 0) {
        const code = sessionStarted ? restartExitCode.sessionStarted : restartExitCode.sessionNotStarted;
        say(`Update ${flag} is ready and no player is connected; restarting (exit code ${code}).`);
        return end(code);
    }
    if (announcedWait !== flag) {
        announcedWait = flag;
        say(`Update ${flag} waits for ${playersText(players.size)} to leave.`);
    }
}

function end(code) {
    ending = true;
    process.exit(code);
}

function writePortFile(port) {
    const file = path.join(stateFolder, portFileName);
    writeFileSync(`${file}.tmp`, String(port));
    renameSync(`${file}.tmp`, file);
}

function savedPort() {
    try {
        const port = Number(readFileSync(path.join(stateFolder, portFileName), 'utf8').trim());
        return Number.isInteger(port) && port > 0 && port < 65536 ? port : 0;
    } catch {
        return 0;
    }
}

function listen(server, port) {
    return new Promise((resolve, reject) => {
        const failed = (error) => {
            server.off('listening', listening);
            reject(error);
        };
        const listening = () => {
            server.off('error', failed);
            resolve(server.address().port);
        };
        server.once('error', failed);
        server.once('listening', listening);
        server.listen(port, '127.0.0.1');
    });
}

// Windows always has a desktop; elsewhere a server without DISPLAY or WAYLAND_DISPLAY runs
// headless and must not fail for want of a browser.
function openInBrowser(address) {
    const windows = process.platform === 'win32';
    if (!windows && !process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) return;
    const [program, ...rest] =
        windows ? ['cmd', '/c', 'start', '""', address]
        : process.platform === 'darwin' ? ['open', address]
        : ['xdg-open', address];
    const opener = spawn(program, rest, { detached: true, stdio: 'ignore', windowsVerbatimArguments: windows });
    opener.on('error', (error) => say(`Could not open a browser (${error.message}); open ${address}`));
    opener.unref();
}

mkdirSync(stateFolder, { recursive: true });
const server = http.createServer(handle);
let port;
try {
    port = await listen(server, savedPort());
} catch (error) {
    if (error.code !== 'EADDRINUSE') throw error;
    port = await listen(server, 0); // the saved port is taken by someone else
}
writePortFile(port);
const address = `http://127.0.0.1:${port}/`;

say(`started with ${args.join(' ')}`);
say(`state folder: ${stateFolder}`);
if (gui) {
    say(`Status page: ${address}`);
    if (!noBrowser) openInBrowser(address);
}
say(`Players join at ${address}events (node ${path.join(here, 'player.mjs')} --port ${port}).`);
if (sessionStarted) say('Session started.');

setInterval(checkUpdateFlag, flagPollMilliseconds);
checkUpdateFlag();

createInterface({ input: process.stdin }).on('line', (line) => {
    if (line.trim() !== 'quit') return;
    say('Stopping.');
    end(0);
});
