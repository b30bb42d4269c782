// Every page under the dark theme: see theme_walk.mjs.

import { walkTheme } from './theme_walk.mjs';

walkTheme('dark');
