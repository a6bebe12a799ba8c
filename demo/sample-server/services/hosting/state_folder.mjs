// Where the server keeps its state when the launcher gives it no TELLUR_STATE: the same folder
// the launcher would pick (the local application-data folder, then Tellur/Server).
import os from 'node:os';
import path from 'node:path';

export const portFileName = 'status-port';

export function defaultStateFolder() {
    if (process.platform === 'win32') {
        const local = process.env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local');
        return path.join(local, 'Tellur', 'Server');
    }
    const data = process.env.XDG_DATA_HOME;
    const base = data && path.isAbsolute(data) ? data : path.join(os.homedir(), '.local', 'share');
    return path.join(base, 'Tellur', 'Server');
}
