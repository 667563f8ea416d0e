// The peer: React rendering one card with text in the same three fonts.
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import './style.css';

createRoot(document.getElementById('root')).render(
  h('section', { 'data-testid': 'bare' }, [
    h('span', { key: 'i', className: 'icon' }, 'language'),
    h('h1', { key: 't' }, 'Sign in to Corvi'),
    h('code', { key: 'c', style: { fontFamily: 'JetBrains Mono' } }, 'corvi'),
  ]),
);
