import { describe, expect, it, vi } from 'vitest';
import { createResponseClient } from './responseClient';

const answer = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });

describe('the direct response client', () => {
  it('reads from the API root with the sign-in and installation headers', async () => {
    const fetcher = vi.fn(async () => answer(200, { id: 'r/1' }));
    const client = createResponseClient(
      { baseUrl: ' https://api.example.test/v1/ ', authorizationToken: ' tok ', installationId: ' inst ' },
      fetcher as unknown as typeof fetch,
    );
    await expect(client.getResponse('r/1')).resolves.toEqual({ id: 'r/1' });
    await client.listConversationResponses('c 1');
    expect(fetcher.mock.calls.map((call) => (call as unknown[])[0])).toEqual([
      'https://api.example.test/api/responses/r%2F1',
      'https://api.example.test/api/conversations/c%201/responses',
    ]);
    expect((fetcher.mock.calls[0] as unknown[])[1]).toMatchObject({
      method: 'GET',
      headers: { authorization: 'Bearer tok', 'x-corvi-installation-id': 'inst', 'content-type': 'application/json' },
    });
  });

  it.each<[object, string]>([
    [{ authorizationToken: '  ' }, 'Corvi login is required before calling Corvi-Server product APIs.'],
    [{ installationId: '' }, 'Corvi installation id is required before calling Corvi-Server product APIs.'],
    [{}, 'Corvi Responses GET /api/responses/x failed: 404 missing'],
  ])('fails with %j', async (overrides, message) => {
    const fetcher = async () => answer(404, 'missing');
    const client = createResponseClient(
      { baseUrl: 'https://api.example.test', authorizationToken: 'tok', installationId: 'inst', ...overrides },
      fetcher as unknown as typeof fetch,
    );
    await expect(client.getResponse('x')).rejects.toThrow(message);
  });
});
