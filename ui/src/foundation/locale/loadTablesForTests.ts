// Tests render in either language without waiting for a table to load.
import { loadTexts } from './texts';

await loadTexts('zh-CN');
