// What a paste holds: its plain text, its files, and whether the text only
// names those files (a file manager's copy), in which case it is not typed.

// Files of non-zero size, else file items of non-zero size.
export function pastedFiles(data: DataTransfer): File[] {
  const files = Array.from(data.files ?? []).filter((file) => file.size > 0);
  if (files.length > 0) return files;
  return Array.from(data.items ?? [])
    .filter((item) => item.kind === 'file')
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null && file.size > 0);
}

const FILE_TYPES = ['Files', 'public.file-url', 'application/x-moz-file'];

export function holdsFiles(data: DataTransfer, files: readonly File[]): boolean {
  if (files.length > 0) return true;
  const types = Array.from(data.types ?? []);
  if (types.some((type) => FILE_TYPES.includes(type))) return true;
  const uris = types.includes('text/uri-list') ? data.getData('text/uri-list') : '';
  return uris.split(/\r?\n/).some((line) => line.startsWith('file://'));
}

// Every line is a file URL, a file's name, or an absolute path to one of the files.
export function onlyNamesFiles(text: string, files: readonly File[]): boolean {
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter(Boolean);
  if (lines.length === 0) return true;
  const names = files.map((file) => file.name);
  return lines.every(
    (line) =>
      line.startsWith('file://') ||
      names.includes(line) ||
      (/^(?:\/|[A-Za-z]:[\\/]|\\\\)/.test(line) && names.some((name) => line.endsWith(`/${name}`) || line.endsWith(`\\${name}`))),
  );
}

// Files a paste may not attach, by the rules the agent's copies follow:
// nothing inside a hidden folder (those of the home folder hold keys and
// settings) or the system's live folders, nothing of the application's own
// data, and no hidden file or file whose name looks like a secret. A file
// the clipboard names is read only after this.
const SYSTEM_FOLDER = /^\/(?:proc|sys|dev)(?:\/|$)/;
const APP_DATA_FOLDER = 'app.corvi.desktop';
const SECRET_NAME = /^(?:id_(?:rsa|dsa|ecdsa|ed25519)(?:_sk)?|credentials(?:\.json)?|.*\.(?:pem|key|p12|pfx|kdbx|keystore|jks))$/i;

export function refusedPastePath(path: string): boolean {
  const slashed = path.replace(/\\/g, '/');
  const parts = slashed.split('/').filter(Boolean);
  return (
    SYSTEM_FOLDER.test(slashed) ||
    parts.some((part) => part.startsWith('.') || part === APP_DATA_FOLDER) ||
    SECRET_NAME.test(parts.at(-1) ?? '')
  );
}

// The pasted files that may be attached, and the names of those refused.
export function pastableFiles(files: readonly File[]): { files: File[]; refused: string[] } {
  const allowed: File[] = [];
  const refused: string[] = [];
  for (const file of files) {
    const path = (file as File & { path?: string }).path ?? file.name;
    if (refusedPastePath(path)) refused.push(file.name);
    else allowed.push(file);
  }
  return { files: allowed, refused };
}
