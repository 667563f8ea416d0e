import { describe, expect, it } from 'vitest';
import { pastableFiles, refusedPastePath } from './editorPaste';

describe('the paste rule', () => {
  it.each([
    ['/home/ada/.ssh/id_rsa', true],
    ['/home/ada/.config/app/settings.json', true],
    ['/home/ada/.local/share/app.corvi.desktop/auth/corvi-session.json', true],
    ['/home/ada/data/app.corvi.desktop/attachments/a/clip.png', true],
    ['/proc/self/environ', true],
    ['/sys/kernel/notes', true],
    ['/dev/zero', true],
    ['/home/ada/Projects/.env', true],
    ['/home/ada/keys/id_ed25519', true],
    ['/home/ada/keys/server.pem', true],
    ['/home/ada/Documents/credentials.json', true],
    ['/home/ada/Documents/../.ssh/id_rsa', true],
    ['C:\\Users\\Ada\\.aws\\credentials', true],
    ['/home/ada/Documents/brief.txt', false],
    ['/home/ada/Footage/clip.mov', false],
    ['/home/ada/keys/id_rsa.pub', false],
    ['/srv/devices/plan.pdf', false],
  ])('%s refused: %s', (path, refused) => expect(refusedPastePath(path)).toBe(refused));

  it('keeps the allowed files and names the refused ones, by path where the clipboard gives one', () => {
    const file = (name: string, path?: string) => Object.assign(new File(['x'], name), path ? { path } : {});
    const pasted = [file('brief.txt', '/home/ada/brief.txt'), file('id_rsa', '/home/ada/.ssh/id_rsa'), file('config', '/home/ada/.kube/config'), file('.netrc')];
    const { files, refused } = pastableFiles(pasted);
    expect(files.map((each) => each.name)).toEqual(['brief.txt']);
    expect(refused).toEqual(['id_rsa', 'config', '.netrc']);
  });
});
