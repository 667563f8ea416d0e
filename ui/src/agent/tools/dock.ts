// The Dock tools: icon search and the buttons of the Corvi Dock.
import { runDockButton, runDockFindIcon } from '../dockTools';
import { int, object, oneOf, str, WITH_USER } from './schema';
import type { ToolSpec } from './spec';

export const dockFindIcon: ToolSpec = {
  name: 'dock_find_icon',
  definition: {
      brief: 'Search icons for a Dock button.',
      resident: false,
      area: WITH_USER,
      catalogOrder: 46,
      displayName: '查找图标',
      category: 'corvi.core',
      affects: [],
      changesProject: false,
      summaryTemplate: '已查找图标。',
      description:
        'Search bundled Lucide icons and return matching names. Use before choosing a Dock button icon; use dock_button to store the button. Main conversation only; English action keywords, partial names and typos are supported; use a returned lucide:name.',
      inputSchema: object(
        {
          query: str('English action keywords or a partial icon name.', { minLength: 1, maxLength: 64 }),
          limit: int(1, 12, 'Maximum results, default 12.'),
        },
        ['query'],
      ),
  },
  run: (call) => runDockFindIcon(call),
};

export const dockButton: ToolSpec = {
  name: 'dock_button',
  definition: {
      brief: 'Add, change or remove a Corvi Dock button.',
      resident: false,
      area: WITH_USER,
      catalogOrder: 45,
      displayName: '管理按钮',
      category: 'corvi.core',
      affects: ['dock'],
      changesProject: false,
      summaryTemplate: '已管理按钮。',
      description:
        "Add, update or remove an account Dock button and return its id. Use when the user requests a button or clicks the delivery card’s Dock action; read the corvi-dock Skill first, execute final code successfully, then confirm adding or changing it with the user. Use deliver_files for file handoff; after rejection do not ask again for the same code this session. Main conversation only; add needs name/icon/content, update needs id and a changed field, remove needs id; omitted fields stay; use dock_find_icon for icons, repair validation once at most and never blindly retry unknown writes.",
      inputSchema: object(
        {
          action: oneOf(['add', 'update', 'remove'], 'add, update or remove an account button.'),
          id: str('Existing button id returned by dock_button; required for update/remove.', { minLength: 1 }),
          name: str("Short verb-first button name in the user's language; at most 12 Unicode characters.", {
            minLength: 1,
          }),
          icon: {
            description: 'Lucide icon or static SVG; prefer dock_find_icon results.',
            oneOf: [
              object(
                {
                  type: { type: 'string', const: 'icon' },
                  name: str('A lucide:<name> from dock_find_icon, resolved offline to SVG; search English action keywords first.'),
                },
                ['type', 'name'],
              ),
              object(
                {
                  type: { type: 'string', const: 'svg' },
                  svg: str(
                    'At most 4 KiB static geometric SVG, normalized to 24×24 monochrome; scripts, events and resources are rejected.',
                  ),
                },
                ['type', 'svg'],
              ),
            ],
          },
          content: object(
            {
              type: oneOf(['jsx', 'expression'], 'jsx script or expression code.'),
              code: str(
                'At most 64 KiB of successfully executed, self-contained code; no secrets, absolute paths, URLs, project IDs, file access or networking.',
                { minLength: 1 },
              ),
              verifiedBy: str(
                'The tool call ID of the earlier successful execute_raw_jsx (jsx) or set_property with expression (expression) call itself in this conversation; its final code must match content.code; dryRun is not verification.',
                { minLength: 1 },
              ),
            },
            ['type', 'code', 'verifiedBy'],
            'Self-contained final code with its successful verification call id.',
          ),
        },
        ['action'],
      ),
  },
  run: runDockButton,
};
