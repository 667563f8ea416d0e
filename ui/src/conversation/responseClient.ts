// Reads stored responses straight from Corvi-Server when the page runs
// outside the desktop application; inside it the same reads are commands.
import type { BackendCommandConfig } from '../foundation/connection';

export interface ResponseClient {
  getResponse(responseId: string): Promise<unknown>;
  listConversationResponses(conversationId: string): Promise<unknown>;
}

type Connection = Pick<BackendCommandConfig, 'baseUrl' | 'authorizationToken' | 'installationId'>;

export function createResponseClient(connection: Connection, fetcher: typeof fetch = fetch): ResponseClient {
  const baseUrl = connection.baseUrl.trim().replace(/\/+$/, '').replace(/\/v1$/, '');
  const token = connection.authorizationToken?.trim() ?? '';
  const installationId = connection.installationId?.trim() ?? '';

  async function get(path: string): Promise<unknown> {
    if (!token) throw new Error('Corvi login is required before calling Corvi-Server product APIs.');
    if (!installationId) throw new Error('Corvi installation id is required before calling Corvi-Server product APIs.');
    const response = await fetcher(`${baseUrl}${path}`, {
      method: 'GET',
      headers: {
        'content-type': 'application/json',
        'x-corvi-installation-id': installationId,
        authorization: `Bearer ${token}`,
      },
    });
    if (!response.ok) {
      throw new Error(`Corvi Responses GET ${path} failed: ${response.status} ${await response.text()}`);
    }
    return response.json();
  }

  return {
    getResponse: (responseId) => get(`/api/responses/${encodeURIComponent(responseId)}`),
    listConversationResponses: (conversationId) =>
      get(`/api/conversations/${encodeURIComponent(conversationId)}/responses`),
  };
}
