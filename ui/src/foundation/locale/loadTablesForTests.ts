// Tests render in either language without waiting for a table to load.
import { loadTexts } from './texts';

await Promise.all([loadTexts('en'), loadTexts('zh-CN')]);
