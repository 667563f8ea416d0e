import { describe, expect, it } from 'vitest';
import { OLVANE_ACCOUNT_PAGE } from '../foundation/buildSettings';
import { DesktopOlvaneAuthError, portalAddress } from '../signin/olvane';
import {
  AVATAR_MAX_BYTES,
  avatarRefusal,
  dayGroups,
  linkFailureKey,
  orderStatusKey,
  profileBalance,
  readLedgerBack,
  reasonText,
} from './accountValues';

const DAY = 24 * 3_600_000;
const NOW = Date.parse('2026-06-30T12:00:00Z');
const at = (daysAgo: number) => new Date(NOW - daysAgo * DAY).toISOString();

type Book = Record<string, { ledger: unknown[]; next?: string }>;

// A server of ledger pages by cursor ("" is the first page).
function pages(book: Book) {
  const asked: (string | undefined)[] = [];
  const read = async ({ cursor }: { limit: number; cursor?: string }) => {
    asked.push(cursor);
    const page = book[cursor ?? ''] ?? { ledger: [] };
    return { account: { balance: 10 }, ledger: page.ledger, pagination: { nextCursor: page.next ?? null } };
  };
  return { read, asked };
}

describe('the ledger read back 30 days', () => {
  it.each([
    {
      name: 'follows pages until one reaches past 30 days',
      book: { '': { ledger: [{ createdAt: at(1) }], next: 'a' }, a: { ledger: [{ createdAt: at(29) }], next: 'b' }, b: { ledger: [{ createdAt: at(31) }], next: 'c' } },
      asked: [undefined, 'a', 'b'],
      entries: 3,
    },
    { name: 'stops where the cursor ends', book: { '': { ledger: [{ createdAt: at(1) }], next: 'a' }, a: { ledger: [{ createdAt: at(2) }] } }, asked: [undefined, 'a'], entries: 2 },
    { name: 'stops at an empty page', book: { '': { ledger: [{ createdAt: at(1) }], next: 'a' }, a: { ledger: [], next: 'b' } }, asked: [undefined, 'a'], entries: 1 },
    { name: 'reads no further after an empty first page', book: { '': { ledger: [], next: 'a' } }, asked: [undefined], entries: 0 },
    { name: 'counts undated entries as recent', book: { '': { ledger: [{ delta: -1 }], next: 'a' }, a: { ledger: [{ createdAt: at(40) }], next: 'b' } }, asked: [undefined, 'a'], entries: 2 },
  ])('$name', async ({ book, asked, entries }) => {
    const server = pages(book as Book);
    const answer = await readLedgerBack(server.read, NOW);
    expect(server.asked).toEqual(asked);
    expect(answer.ledger).toHaveLength(entries);
    expect(answer.account).toEqual({ balance: 10 });
  });

  it('fails on a cursor it has already followed instead of looping', async () => {
    const server = pages({ '': { ledger: [{ createdAt: at(1) }], next: 'a' }, a: { ledger: [{ createdAt: at(2) }], next: 'a' } });
    await expect(readLedgerBack(server.read, NOW)).rejects.toThrow('Repeated Credits cursor');
    expect(server.asked).toEqual([undefined, 'a']);
  });

  it('stops early once the read is no longer current', async () => {
    const server = pages({ '': { ledger: [{ createdAt: at(1) }], next: 'a' }, a: { ledger: [{ createdAt: at(2) }] } });
    await readLedgerBack(server.read, NOW, () => false);
    expect(server.asked).toEqual([undefined]);
  });
});

describe('texts of the pages', () => {
  const translate = (key: string) => `<${key}>`;
  it.each([
    ['alpha_grant', '<settings.ledger.reason.alpha_grant>'],
    ['  Response_Completed ', '<settings.ledger.reason.response_completed>'],
    ['manual_top-up', 'Manual Top Up'],
    ['refund  partial', 'Refund Partial'],
    ['', '<settings.ledger.reason.default>'],
    [undefined, '<settings.ledger.reason.default>'],
  ])('reason %j reads %j', (reason, text) => expect(reasonText(reason, translate)).toBe(text));

  it.each([
    ['paid', 'billing.status.paid'],
    ['gateway_error', 'billing.status.gateway_error'],
    ['refunded', 'settings.usage.unknownStatus'],
    [undefined, 'settings.usage.unknownStatus'],
  ])('order status %j reads %s', (status, key) => expect(orderStatusKey(status)).toBe(key));

  it.each([
    ['olvane_claim_email_mismatch', 'settings.olvane.linkEmailMismatch'],
    ['olvane_email_not_verified', 'settings.olvane.linkUnverified'],
    ['olvane_identity_conflict', 'settings.olvane.linkConflict'],
    ['olvane_claim_session_required', 'settings.olvane.linkSessionExpired'],
    ['olvane_claim_proof_invalid', 'settings.olvane.linkSessionExpired'],
    ['olvane_server_unavailable', 'settings.olvane.linkRetry'],
  ])('a link failing with %s says %s', (code, key) => expect(linkFailureKey(new DesktopOlvaneAuthError('x', code))).toBe(key));
});

describe('account values', () => {
  it.each([
    [{ type: 'image/png', size: AVATAR_MAX_BYTES }, undefined],
    [{ type: 'image/png', size: AVATAR_MAX_BYTES + 1 }, 'settings.avatar.tooLarge'],
    [{ type: 'text/plain', size: 10 }, 'settings.avatar.imagesOnly'],
    [{ type: '', size: 10 }, 'settings.avatar.imagesOnly'],
  ])('avatar file %j: %s', (file, refusal) => expect(avatarRefusal(file)).toBe(refusal));

  it.each([
    [{ credits: { balance: '150' } }, 150],
    [{ credits: 'x', creditAccount: { balance: 7 } }, 7],
    [{ metadata: { creditAccount: { balance: 3 } } }, 3],
    [{ credits: { balance: ' ' }, creditAccount: { balance: 9 } }, undefined],
    [{ credits: { balance: Number.POSITIVE_INFINITY } }, undefined],
  ])('profile %j carries the balance %s', (profile, balance) => expect(profileBalance(profile)).toBe(balance));

  it('groups the ledger by local day, newest first, undated last', () => {
    const noon = new Date(2026, 5, 30, 12).getTime();
    const groups = dayGroups([
      { createdAt: new Date(noon - DAY).toISOString(), delta: 500 },
      { delta: -2 },
      { createdAt: new Date(noon).toISOString(), delta: -40 },
      { createdAt: new Date(noon + 3_600_000).toISOString(), delta: -4 },
    ]);
    expect(groups.map((group) => [group.day === undefined ? 'undated' : new Date(group.day).getDate(), group.total])).toEqual([
      [30, -44],
      [29, 500],
      ['undated', -2],
    ]);
  });

  it('opens the portal only through the portal check', () => {
    expect(portalAddress(OLVANE_ACCOUNT_PAGE)).toBe('https://account.olvane.com/realms/olvane/account');
  });
});
